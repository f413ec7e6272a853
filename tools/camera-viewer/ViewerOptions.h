// camera-viewer's command line.
//
// Thread-safety: pure functions.
#pragma once

#include <TovelinIdentity.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct ViewerOptions {
  std::string camera = tovelin::identity::kCameraName;
  std::optional<double> seconds;
  std::optional<uint64_t> frames;
  std::optional<std::string> snapshot;
  bool json = false;
  bool checksums = false;
  bool timeline = false;
  bool help = false;
};

// How long the viewer waits for a first frame when no --seconds bounds the run.
inline constexpr double kDefaultFirstFrameSeconds = 5.0;

// The options, or nothing with `error` set to a one-line reason.
std::optional<ViewerOptions> parseViewerOptions(const std::vector<std::string>& arguments,
                                                std::string* error);

extern const char kViewerUsage[];

}  // namespace tools
