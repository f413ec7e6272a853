// What camera-viewer says when it finds no camera of the name asked for:
// either camerad is not reachable (the socket it tried and how to start
// camerad), or camerad runs but publishes no such camera (how to list the
// ones it does).
//
// Thread-safety: none; main thread.
#pragma once

#include <string>

namespace tools {

// Asks the socket the platform's connection uses whether camerad answers;
// lines ending in '\n'.
std::string missingCameraText(const std::string& camera);

}  // namespace tools
