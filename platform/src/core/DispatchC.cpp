// dispatch's calls as C sees them: queues as pointers with manual references.
// This file sees only the C declarations, so the compiler checks them
// against the header C clients include.
#define PLATFORM_DISPATCH_C_VIEW
#include <dispatch/dispatch.h>

#include "core/Crash.h"
#include "core/DispatchHandles.h"

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  if (attr != nullptr) platform::crash("dispatch_queue_create: only serial queues exist here");
  return platform::dispatch::createRetainedQueue(label);
}

dispatch_queue_t dispatch_get_main_queue(void) { return platform::dispatch::mainQueue(); }

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  return platform::dispatch::queueLabel(queue);
}
