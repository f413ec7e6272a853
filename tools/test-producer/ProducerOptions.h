// test-producer's command line.
//
// Thread-safety: none; main thread, before the producer runs.
#pragma once

#include <cstdint>
#include <string>

#include "CommandLine.h"

namespace tools {

struct ProducerOptions {
  std::string uid = "0872CB17-B947-438A-B9E9-B2BB9889DBAD";
  std::string stream = "Tovelin Camera Sink";
  uint64_t frames = 0;  // 0: until SIGINT or SIGTERM
  double fps = 30.0;
  double lingerSeconds = 0.0;  // the sink stays started this long after the last frame
};

inline constexpr char kProducerSummary[] =
    "Feeds a camera's sink stream with frames of a known pattern: frame i carries blue (x+i), "
    "green (y+i/256), red (x+y+7i), alpha 255, each mod 256. Prints one line of JSON at the end.";

// Declares test-producer's options on `commandLine`, writing into `options`,
// which must outlive the parse.
void declareProducerOptions(CommandLine& commandLine, ProducerOptions& options);

}  // namespace tools
