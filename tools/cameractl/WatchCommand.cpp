/*
 * Prints the current cameras, then the differences each time the system's device list changes. A
 * property listener raises a ChangeFlag; the main thread takes it, reads the whole list again and
 * lets diffDevices compare it with the last list it read. The flag carries no detail of the
 * change, so several quick notifications can merge into one report that still ends at the current
 * state. The loop stops at the time limit or once the signal handler has set gStopSignal.
 */
#include "WatchCommand.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

#include "CmioClient.h"
#include "CommandLine.h"
#include "Json.h"
#include "StopSignals.h"
#include "TovelinThreadSafety.h"

namespace cameractl {
namespace {

using Clock = std::chrono::steady_clock;

// Zero stands for no signal; signal numbers are positive, so a stored one ends the loop in watch.
std::atomic<int> gStopSignal{0};
void onStopSignal(int signal) { gStopSignal.store(signal); }

// A stop signal cannot wake a condition variable safely, so the wait is
// cut into slices this long to look at the signal flag; device changes
// still wake it at once.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// A device whose name or UID cannot be read is still listed, with an empty string in its place;
// diffDevices needs only the id.
std::vector<WatchedDevice> publishedDevices() {
  std::vector<WatchedDevice> devices;
  for (CMIODeviceID id : tools::deviceList()) {
    devices.push_back({id, tools::copyStringProperty(id, kCMIOObjectPropertyName).value_or(""),
                       tools::copyStringProperty(id, kCMIODevicePropertyDeviceUID).value_or("")});
  }
  return devices;
}

// Raised by the listener, taken by the main thread.
class ChangeFlag {
 public:
  void raise() {
    tovelin::MutexLock lock(mutex_);
    raised_ = true;
    changed_.notifyOne();
  }
  // True when raised before `deadline`; lowers it again.
  bool take(Clock::time_point deadline) {
    tovelin::MutexLock lock(mutex_);
    // The loop absorbs wake-ups that come without a raise. A raise made before this call is still
    // set, so take returns at once; after a timeout the flag is read once more under the lock.
    while (!raised_) {
      if (!changed_.waitUntil(mutex_, deadline)) break;
    }
    return std::exchange(raised_, false);
  }

 private:
  tovelin::Mutex mutex_;
  tovelin::ConditionVariable changed_;
  bool raised_ TOVELIN_GUARDED_BY(mutex_) = false;
};

// An empty result means the arguments are accepted: none at all, or one such as 2.5. For 0, -1 or
// two numbers the message is returned.
std::string secondsProblem(const std::vector<std::string>& arguments) {
  double seconds = 0;
  if (arguments.empty()) return {};
  if (arguments.size() == 1 && tools::parseFiniteNumber(arguments[0], &seconds) && seconds > 0)
    return {};
  return "takes at most one positive number of seconds";
}

int watch(CommandContext& context) {
  std::optional<double> seconds;
  if (!context.arguments.empty()) {
    seconds.emplace();
    // The result is not looked at: this relies on secondsProblem, registered beside watch in
    // watchCommand, having accepted the same text.
    tools::parseFiniteNumber(context.arguments[0], &*seconds);
  }
  tools::installStopHandler(onStopSignal);

  ChangeFlag flag;
  const CMIOObjectPropertyAddress devicesAddress{
      kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  CMIOObjectPropertyListenerBlock changed = [&flag](UInt32, const CMIOObjectPropertyAddress*) {
    flag.raise();
  };
  // Listening starts before the first report, so a camera that appears between the two raises the
  // flag and is picked up by the loop. At worst the next report finds no difference and prints
  // nothing.
  if (CMIOObjectAddPropertyListenerBlock(kCMIOObjectSystemObject, &devicesAddress, nullptr,
                                         changed) != noErr) {
    return fail(context, 1, "cannot listen for the device list");
  }

  std::vector<WatchedDevice> known;
  // The first call compares with an empty list, so the cameras already published are printed as
  // appeared. Keeping full records in known lets a later gone line show the name and UID of a
  // device that can no longer be asked.
  auto report = [&] {
    std::vector<WatchedDevice> now = publishedDevices();
    for (const DeviceChange& change : diffDevices(known, now)) {
      std::fprintf(context.out, "%s\n", formatChange(change, context.json).c_str());
    }
    // Output to a pipe or file is usually block-buffered; without the flush a reader there would
    // see changes late.
    std::fflush(context.out);
    known = std::move(now);
  };
  report();

  const std::optional<Clock::time_point> end =
      seconds ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(*seconds)))
              : std::nullopt;
  while (gStopSignal.load() == 0 && (!end || Clock::now() < *end)) {
    // With a limit of 0.25 s and no changes, the slices end at about 100, 200 and 250 ms: the last
    // one is cut to the limit so that the wait does not run past it.
    Clock::time_point slice = Clock::now() + kStopCheck;
    if (end && *end < slice) slice = *end;
    if (flag.take(slice)) report();
  }
  // Once this returns the listener is not running and will not run, so the
  // flag it captured may go.
  CMIOObjectRemovePropertyListenerBlock(kCMIOObjectSystemObject, &devicesAddress, nullptr, changed);
  return 0;
}

}  // namespace

// For example, ids {3, 5} before and {5, 9} after give gone 3, then appeared 9. A device that
// keeps its id but changes its name yields nothing.
std::vector<DeviceChange> diffDevices(const std::vector<WatchedDevice>& before,
                                      const std::vector<WatchedDevice>& after) {
  auto contains = [](const std::vector<WatchedDevice>& list, CMIODeviceID id) {
    for (const WatchedDevice& device : list) {
      if (device.id == id) return true;
    }
    return false;
  };
  std::vector<DeviceChange> changes;
  for (const WatchedDevice& device : before) {
    if (!contains(after, device.id)) changes.push_back({DeviceChange::Kind::Gone, device});
  }
  for (const WatchedDevice& device : after) {
    if (!contains(before, device.id)) changes.push_back({DeviceChange::Kind::Appeared, device});
  }
  return changes;
}

std::string formatChange(const DeviceChange& change, bool json) {
  const char* event = change.kind == DeviceChange::Kind::Appeared ? "appeared" : "gone";
  if (json) {
    return tools::jsonLine({{"event", event},
                            {"id", change.device.id},
                            {"name", change.device.name},
                            {"uid", change.device.uid}});
  }
  // The name is written as a JSON string, so spaces in it stay within quotes and the UID after it
  // can be told apart.
  return std::string(event) + " " + std::to_string(change.device.id) + " " +
         tools::jsonLine(change.device.name) + " " + change.device.uid;
}

Command watchCommand() {
  return {"watch", "[SECONDS]",
          "print the published cameras, then each one that appears or goes, as it happens", watch,
          secondsProblem};
}

}  // namespace cameractl
