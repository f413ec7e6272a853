// `cameractl watch [SECONDS]`: prints the cameras that are published, then
// each camera that appears or goes, as it happens. It hears the changes
// through the device list's property listener, the way any client
// application would; nothing polls.
//
// Thread: the command runs on the main thread; the listener's calls arrive
// on a framework thread and only wake it.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <string>
#include <vector>

#include "Commands.h"

namespace cameractl {

struct WatchedDevice {
  CMIODeviceID id = 0;
  std::string name;
  std::string uid;
};

struct DeviceChange {
  enum class Kind { Appeared, Gone };
  Kind kind;
  WatchedDevice device;
};

// What changed from `before` to `after`, by object id (a camera published
// again gets a new id, so it goes and appears): the ones gone first, then
// the new ones, each in list order.
std::vector<DeviceChange> diffDevices(const std::vector<WatchedDevice>& before,
                                      const std::vector<WatchedDevice>& after);

// One line for a change: "appeared 7 "Tovelin Camera" 0872CB17-..." or, with
// --json, {"event":"appeared","id":7,"name":"...","uid":"..."}.
std::string formatChange(const DeviceChange& change, bool json);

Command watchCommand();

}  // namespace cameractl
