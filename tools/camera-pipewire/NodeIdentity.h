// The properties that make the exporter's node a camera to PipeWire's
// session manager and to applications: which media class and role it has,
// and the names it is listed under.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace camera_pipewire {

// A node name for the device: "tovelin-camera-" and the UID in lower case,
// every character other than a letter, a digit, '-' or '.' turned into '-'.
// The same UID always gives the same name, so a consumer can name its target
// across restarts of the exporter and of the camera.
std::string nodeNameForUID(const std::string& uid);

// Every property of the node, as key and value, in the order they are set.
std::vector<std::pair<std::string, std::string>> nodeProperties(const std::string& cameraName,
                                                                const std::string& uid);

}  // namespace camera_pipewire
