#include "NodeIdentity.h"

#include <cctype>

namespace camera_pipewire {

std::string nodeNameForUID(const std::string& uid) {
  std::string name = "tovelin-camera-";
  for (unsigned char c : uid) {
    if (std::isalnum(c) != 0) {
      name.push_back(static_cast<char>(std::tolower(c)));
    } else {
      name.push_back(c == '.' ? '.' : '-');
    }
  }
  return name;
}

std::vector<std::pair<std::string, std::string>> nodeProperties(const std::string& cameraName,
                                                                const std::string& uid) {
  // Without media.type the session manager links no consumer to the node;
  // media.role Camera is what camera portals and browsers look for.
  return {
      {"media.class", "Video/Source"},    {"media.type", "Video"},
      {"media.category", "Capture"},      {"media.role", "Camera"},
      {"node.name", nodeNameForUID(uid)}, {"node.description", cameraName},
      {"node.nick", cameraName},          {"device.serial", uid},
  };
}

}  // namespace camera_pipewire
