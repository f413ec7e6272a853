// camera-viewer's command line.
//
// Thread-safety: none; main thread, before the viewer runs.
#pragma once

#include <TovelinIdentity.h>

#include <cstdint>
#include <optional>
#include <string>

#include "CommandLine.h"

namespace tools {

struct ViewerOptions {
  std::string camera = tovelin::identity::kCameraName;
  std::optional<double> seconds;
  std::optional<uint64_t> frames;
  std::optional<std::string> snapshot;
  bool json = false;
  bool checksums = false;
  bool timeline = false;
};

// How long the viewer waits for a first frame when no --seconds bounds the run.
inline constexpr double kDefaultFirstFrameSeconds = 5.0;

inline constexpr char kViewerSummary[] =
    "Opens a camera as a client application would, reports frame rate, latency, black and "
    "content frames, and writes a snapshot on request.";

// Declares the viewer's options on `commandLine`, writing into `options`,
// which must outlive the parse.
void declareViewerOptions(CommandLine& commandLine, ViewerOptions& options);

}  // namespace tools
