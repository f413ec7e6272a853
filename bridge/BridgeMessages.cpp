/*
 * Builds the bridge's message texts from the identity constants and from numeric status codes.
 */
#include "BridgeMessages.h"

#include <cctype>
#include <cstdint>

#include "BridgeIdentity.h"

namespace bridge {

namespace bp = bridge_platform;

std::shared_ptr<NSString> DesktopProductName() { return bp::NewString(kProductName); }

std::shared_ptr<NSString> DesktopCameraName() { return bp::NewString(kCameraName); }

std::string CameraMessage(const char* suffix) {
  std::string text = kCameraName;
  text += suffix;
  return text;
}

// Adds the code's four bytes as text if all are printable: 1718449215 is 0x666D743F and gains
// 'fmt?', while -50 starts with byte 0xFF and stays a plain number.
std::string OSStatusError(const char* operation, OSStatus status) {
  const auto bits = static_cast<uint32_t>(status);
  // Highest byte first, whatever the machine's byte order; unsigned because isprint must not get
  // negative values.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
      static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  bool printable = true;
  for (unsigned char byte : bytes) {
    if (!std::isprint(byte)) {
      printable = false;
      break;
    }
  }
  std::string text = operation;
  text += " failed (OSStatus ";
  text += std::to_string(status);
  if (printable) {
    text += ", '";
    text.append(reinterpret_cast<const char*>(bytes), 4);
    text += "'";
  }
  text += ").";
  return text;
}

}  // namespace bridge
