// Grand Central Dispatch stand-in.
//
// Promises: serial queues run their work items one at a time, in the order
// submitted, each queue on a thread of its own; dispatch_sync returns only
// after its block has run, and calling it on the queue the caller is already
// running on aborts the process with a message (the platform deadlocks there);
// the main queue runs on the thread that called dispatch_main, and in a
// process that never calls it (a Node host) on a service thread of the
// platform's, as an application's run loop would. Timer sources fire on their
// target queue: the first time at their start time, then every interval,
// under the real Mach clock or, in tests, under a manual clock that fires
// every deadline in order as the test advances time (PlatformTesting). A
// replaced event handler takes effect for the next firing; after
// dispatch_source_cancel returns, the handler is never started again.
//
// Blocks are std::function; queues and sources are reference-counted objects
// (shared_ptr), alive while anyone holds them. A queue is destroyed only when
// no work is pending on it.
#pragma once

#include <PlatformExport.h>

#include <cstdint>
#include <functional>
#include <memory>

using dispatch_block_t = std::function<void()>;
using dispatch_function_t = void (*)(void*);

struct dispatch_queue_s;
using dispatch_queue_t = std::shared_ptr<dispatch_queue_s>;

enum dispatch_qos_class_t : unsigned {
  QOS_CLASS_UNSPECIFIED = 0x00,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_USER_INTERACTIVE = 0x21,
};

enum dispatch_autorelease_frequency_t : unsigned long {
  DISPATCH_AUTORELEASE_FREQUENCY_INHERIT = 0,
  DISPATCH_AUTORELEASE_FREQUENCY_WORK_ITEM = 1,
  DISPATCH_AUTORELEASE_FREQUENCY_NEVER = 2,
};

// Queue attributes are plain values; DISPATCH_QUEUE_SERIAL is the default.
struct dispatch_queue_attr_s {
  bool concurrent = false;
  dispatch_qos_class_t qos = QOS_CLASS_UNSPECIFIED;
  int relativePriority = 0;
  dispatch_autorelease_frequency_t autoreleaseFrequency = DISPATCH_AUTORELEASE_FREQUENCY_INHERIT;
};
using dispatch_queue_attr_t = dispatch_queue_attr_s;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL{};

PLATFORM_EXPORT dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(
    dispatch_queue_attr_t attr, dispatch_qos_class_t qos, int relativePriority);
PLATFORM_EXPORT dispatch_queue_attr_t dispatch_queue_attr_make_with_autorelease_frequency(
    dispatch_queue_attr_t attr, dispatch_autorelease_frequency_t frequency);

// Only serial queues exist here; a concurrent attribute is refused (abort).
PLATFORM_EXPORT dispatch_queue_t dispatch_queue_create(const char* label,
                                                       dispatch_queue_attr_t attr);
PLATFORM_EXPORT dispatch_queue_t dispatch_queue_create_with_target(const char* label,
                                                                   dispatch_queue_attr_t attr,
                                                                   dispatch_queue_t target);
PLATFORM_EXPORT const char* dispatch_queue_get_label(const dispatch_queue_t& queue);
PLATFORM_EXPORT dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue,
                                                                  int* relativePriority);
PLATFORM_EXPORT dispatch_queue_t dispatch_get_main_queue();
// True when the calling thread is running a work item of that queue.
PLATFORM_EXPORT bool dispatch_queue_is_current(const dispatch_queue_t& queue);

PLATFORM_EXPORT void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
PLATFORM_EXPORT void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block);
[[noreturn]] PLATFORM_EXPORT void dispatch_main();

// Time: nanoseconds on the Mach clock's base (see mach/mach_time.h).
using dispatch_time_t = uint64_t;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr uint64_t NSEC_PER_SEC = 1000000000ull;
inline constexpr uint64_t NSEC_PER_MSEC = 1000000ull;
inline constexpr uint64_t NSEC_PER_USEC = 1000ull;
// `when` plus `delta` nanoseconds; DISPATCH_TIME_NOW means the current time.
PLATFORM_EXPORT dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Sources: only timers exist here.
struct dispatch_source_type_s;
using dispatch_source_type_t = const dispatch_source_type_s*;
PLATFORM_EXPORT extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER;

struct dispatch_source_s;
using dispatch_source_t = std::shared_ptr<dispatch_source_s>;

// A new source is suspended: it fires only after dispatch_resume.
PLATFORM_EXPORT dispatch_source_t dispatch_source_create(dispatch_source_type_t type,
                                                         uintptr_t handle, unsigned long mask,
                                                         dispatch_queue_t queue);
// start is a dispatch_time_t; interval and leeway are nanoseconds.
PLATFORM_EXPORT void dispatch_source_set_timer(const dispatch_source_t& source,
                                               dispatch_time_t start, uint64_t interval,
                                               uint64_t leeway);
PLATFORM_EXPORT void dispatch_source_set_event_handler(const dispatch_source_t& source,
                                                       dispatch_block_t handler);
PLATFORM_EXPORT void dispatch_source_set_cancel_handler(const dispatch_source_t& source,
                                                        dispatch_block_t handler);
PLATFORM_EXPORT void dispatch_resume(const dispatch_source_t& source);
PLATFORM_EXPORT void dispatch_suspend(const dispatch_source_t& source);
PLATFORM_EXPORT void dispatch_source_cancel(const dispatch_source_t& source);
PLATFORM_EXPORT long dispatch_source_testcancel(const dispatch_source_t& source);
// Number of firings the current handler call stands for (1 unless the
// handler fell behind).
PLATFORM_EXPORT unsigned long dispatch_source_get_data(const dispatch_source_t& source);
