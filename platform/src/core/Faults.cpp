// The process-wide fault table, the call counters and the row padding requests.
#include "core/Faults.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"

namespace platform {
namespace {

// What is left of one injectFault request. The count is never 0 here: injectLocked erases instead
// of storing 0, and takeFault erases when the last firing is used.
struct PendingFault {
  Fault fault;
  int remaining;  // -1: until cleared
};

// Holds an atomic, so it can be neither copied nor moved and must be built in place. The count is
// raised without the table's mutex, through references handed out by counterFor.
struct CallCounter {
  explicit CallCounter(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<uint64_t> calls{0};
};

// The mutex guards the maps and the padding request. The armed flag is written under it too, but
// read without it, so a thread may briefly see an old value; the decision to fault is made again
// under the lock.
struct FaultTable {
  // True while at least one fault is pending; the frame path reads only this.
  std::atomic<bool> armed{false};
  tovelin::Mutex mutex;
  std::map<std::string, PendingFault, std::less<>> faults TOVELIN_GUARDED_BY(mutex);
  // Counters are never removed, so their addresses stay valid for the
  // per-thread caches below.
  std::deque<CallCounter> counters TOVELIN_GUARDED_BY(mutex);
  // Points into the deque above. Lookups take a string_view without building a string, thanks to
  // the transparent comparator.
  std::map<std::string, CallCounter*, std::less<>> countersByName TOVELIN_GUARDED_BY(mutex);
  size_t rowPadding TOVELIN_GUARDED_BY(mutex) = 0;
  // Buffers still to be padded; 0 means no request, -1 pads until cleared.
  int rowPaddingCount TOVELIN_GUARDED_BY(mutex) = 0;
};

// Built on first use, so the load-time initializer further down can inject faults whatever the
// order of static initialization.
FaultTable& table() {
  static Immortal<FaultTable> instance;
  return *instance;
}

// Callers pass string literals, so a thread remembers the counter of each
// name pointer it used; the text is compared too, in case the pointer named
// a temporary that now holds another name.
struct CachedCounter {
  const char* data;
  size_t size;
  CallCounter* counter;
};
constexpr size_t kCounterCacheLimit = 128;
thread_local std::vector<CachedCounter> tCounterCache;

// Finds the counter or creates it with a count of 0. Growing a deque at its end leaves existing
// elements where they are, which keeps the map's pointers good.
CallCounter& counterLocked(FaultTable& faults, std::string_view call)
    TOVELIN_REQUIRES(faults.mutex) {
  auto found = faults.countersByName.find(call);
  if (found != faults.countersByName.end()) return *found->second;
  CallCounter& counter = faults.counters.emplace_back(std::string(call));
  faults.countersByName.emplace(counter.name, &counter);
  return counter;
}

// Takes the table's mutex only when this thread has not yet seen the name at this address. A hit
// needs the same pointer, size and text; the memcmp stays in bounds because the cached size is
// also the length of the counter's name.
CallCounter& counterFor(std::string_view call) {
  for (const CachedCounter& cached : tCounterCache) {
    if (cached.data == call.data() && cached.size == call.size() &&
        std::memcmp(cached.counter->name.data(), call.data(), call.size()) == 0) {
      return *cached.counter;
    }
  }
  FaultTable& faults = table();
  CallCounter* counter;
  {
    tovelin::MutexLock lock(faults.mutex);
    counter = &counterLocked(faults, call);
  }
  // Bounds the linear scan above and the memory used by names at changing addresses. Dropping the
  // entries loses no counts, since the counters live in the table; the next use of each name just
  // takes the lock again.
  if (tCounterCache.size() >= kCounterCacheLimit) tCounterCache.clear();
  tCounterCache.push_back({call.data(), call.size(), counter});
  return *counter;
}

// Sets the pending fault of a call. A second request replaces the first rather than adding to it:
// count 2 followed by count 3 leaves 3 firings. A count of 0 withdraws the fault, and any negative
// count is stored as -1.
void injectLocked(FaultTable& faults, std::string_view call, Fault fault, int count)
    TOVELIN_REQUIRES(faults.mutex) {
  auto found = faults.faults.find(call);
  if (count == 0) {
    if (found != faults.faults.end()) faults.faults.erase(found);
  } else {
    PendingFault pending{fault, count < 0 ? -1 : count};
    if (found != faults.faults.end()) {
      found->second = pending;
    } else {
      faults.faults.emplace(std::string(call), pending);
    }
  }
  // Recomputed from the whole map, as erasing one fault may leave others pending.
  faults.armed.store(!faults.faults.empty(), std::memory_order_relaxed);
}

// One entry of a fault list: "Name=status[xCount]".
bool parseEntry(std::string_view entry, std::string* name, Fault* fault, int* count) {
  size_t equals = entry.find('=');
  // Rejects a missing '=' as well as an empty name.
  if (equals == 0 || equals == std::string_view::npos) return false;
  *name = std::string(entry.substr(0, equals));
  std::string_view rest = entry.substr(equals + 1);

  // The status part ends at the first 'x' after a quoted code, if any.
  size_t statusEnd = rest.find('x', !rest.empty() && rest.front() == '\'' ? 6 : 0);
  *count = 1;
  // The count must use up all the digits. For "7x3" the status becomes "7" and the count 3; "5x",
  // "5x0" and "5x-2" are refused.
  if (statusEnd != std::string_view::npos) {
    std::string_view digits = rest.substr(statusEnd + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *count);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        *count < -1 || *count == 0) {
      return false;
    }
    rest = rest.substr(0, statusEnd);
  }

  if (rest == "noobject") {
    *fault = {0, platform_testing::FaultKind::NoObject};
    return true;
  }
  // Exactly four characters between quotes, packed with the first in the highest byte: 'abcd'
  // gives 0x61626364. The uint8_t cast keeps a character above 0x7F from spreading its sign into
  // the other bytes.
  if (rest.size() == 6 && rest.front() == '\'' && rest.back() == '\'') {
    OSStatus code = 0;
    for (char c : rest.substr(1, 4)) code = OSStatus((uint32_t(code) << 8) | uint8_t(c));
    *fault = {code, platform_testing::FaultKind::Status};
    return true;
  }
  OSStatus status;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
  // Checking the end pointer refuses trailing text such as "5y3", which from_chars would otherwise
  // read as 5; a number too large for OSStatus comes back as an error.
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) return false;
  *fault = {status, platform_testing::FaultKind::Status};
  return true;
}

// Faults for child processes of a test, read once when the library loads.
const bool gEnvironmentFaultsLoaded = [] {
  const char* list = std::getenv(kFaultsEnvironmentVariable);
  if (list == nullptr || *list == '\0') return true;
  std::string error;
  // A malformed entry is only reported on stderr; loading goes on with the well-formed ones.
  if (!injectFaultList(list, &error)) {
    std::fprintf(stderr, "%s: %s\n", kFaultsEnvironmentVariable, error.c_str());
  }
  return true;
}();

}  // namespace

std::optional<Fault> takeFault(std::string_view call) {
  // Counted before the fault check, so faulted calls are included in callCount.
  counterFor(call).calls.fetch_add(1, std::memory_order_relaxed);
  FaultTable& faults = table();
  if (!faults.armed.load(std::memory_order_relaxed)) return std::nullopt;

  tovelin::MutexLock lock(faults.mutex);
  auto found = faults.faults.find(call);
  if (found == faults.faults.end()) return std::nullopt;
  Fault fault = found->second.fault;
  // A remaining count of -1 skips the decrement and so never runs out. Lookup and decrement share
  // one lock, so two threads cannot both take the last firing.
  if (found->second.remaining > 0 && --found->second.remaining == 0) {
    faults.faults.erase(found);
    faults.armed.store(!faults.faults.empty(), std::memory_order_relaxed);
  }
  return fault;
}

std::optional<OSStatus> takeFaultStatus(std::string_view call) {
  auto fault = takeFault(call);
  if (!fault) return std::nullopt;
  // The kind decides, not the stored status: a NoObject fault injected with -6662 still yields 0.
  return fault->kind == platform_testing::FaultKind::Status ? fault->status : 0;
}

size_t takeRowPadding() {
  FaultTable& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  if (faults.rowPaddingCount == 0) return 0;
  // A negative count is left alone and keeps padding.
  if (faults.rowPaddingCount > 0) --faults.rowPaddingCount;
  return faults.rowPadding;
}

// Each entry is injected under its own lock, so other threads can see part of a list applied. When
// a name appears twice, the later entry wins.
bool injectFaultList(std::string_view list, std::string* error) {
  bool allWellFormed = true;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Stray commas, as in "A=1,,B=2", are skipped and do not count as malformed.
    if (entry.empty()) continue;

    std::string name;
    Fault fault;
    int count;
    if (!parseEntry(entry, &name, &fault, &count)) {
      // Keeps the first message; later malformed entries change only the return value.
      if (allWellFormed && error != nullptr) {
        *error = "ignoring malformed fault \"" + std::string(entry) +
                 "\" (expected Name=status[xCount], Name='code'[xCount] or Name=noobject[xCount])";
      }
      allWellFormed = false;
      continue;
    }
    platform_testing::injectFault(name, fault.status, count, fault.kind);
  }
  return allWellFormed;
}

}  // namespace platform

namespace platform_testing {

using platform::table;

void injectFault(std::string_view call, OSStatus status, int count, FaultKind kind) {
  auto& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  platform::injectLocked(faults, call, {status, kind}, count);
}

// Also sets every call count back to zero, so each test counts its own calls.
void clearFaults() {
  auto& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  faults.faults.clear();
  faults.armed.store(false, std::memory_order_relaxed);
  // Resets the counters in place. Removing them would leave dangling pointers in the caches of
  // other threads, so names also stay listed by injectableCalls.
  for (auto& counter : faults.counters) counter.calls.store(0, std::memory_order_relaxed);
  faults.rowPadding = 0;
  faults.rowPaddingCount = 0;
}

// Gives 0 for a name never called and does not create a counter for it, so asking leaves
// injectableCalls unchanged.
uint64_t callCount(std::string_view call) {
  auto& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  auto found = faults.countersByName.find(call);
  return found == faults.countersByName.end()
             ? 0
             : found->second->calls.load(std::memory_order_relaxed);
}

std::vector<std::string> injectableCalls() {
  auto& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  // The set merges names that are both counted and faulted, and leaves the result sorted.
  std::set<std::string> names;
  for (const auto& [name, counter] : faults.countersByName) names.insert(name);
  for (const auto& [name, fault] : faults.faults) names.insert(name);
  return {names.begin(), names.end()};
}

// Replaces any earlier request; a count of 0 cancels it.
void padNextPixelBufferRows(size_t extraBytesPerRow, int count) {
  auto& faults = table();
  tovelin::MutexLock lock(faults.mutex);
  faults.rowPadding = extraBytesPerRow;
  faults.rowPaddingCount = count < 0 ? -1 : count;
}

}  // namespace platform_testing
