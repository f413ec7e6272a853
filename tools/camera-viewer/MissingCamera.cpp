/*
 * Tries one connection to the camerad socket to choose between the two messages.
 */
#include "MissingCamera.h"

#include <cerrno>
#include <cstring>

#include "CameradHint.h"
#include "protocol/SocketPath.h"

namespace tools {

std::string missingCameraText(const std::string& camera) {
  const std::string socket = platform::protocol::configuredSocketPath();
  if (!platform::protocol::connectToSocket(socket)) {
    // Needs errno as connectToSocket left it, so nothing that may change errno can go in before
    // this.
    return cameradUnreachableText("camera-viewer", socket, std::strerror(errno), "CAMERAD_SOCKET");
  }
  return "camera-viewer: no camera named \"" + camera + "\"\n  the camerad at " + socket +
         " publishes none of that name; cameractl devices lists the ones it does\n";
}

}  // namespace tools
