// test-producer's command line.
//
// Thread-safety: none; main thread, before the producer runs.
#pragma once

#include <TovelinIdentity.h>

#include <cstdint>
#include <string>

#include "CommandLine.h"

namespace tools {

struct ProducerOptions {
  std::string uid = tovelin::identity::kDeviceUID;
  std::string stream = tovelin::identity::kSinkStreamName;
  uint64_t frames = 0;  // 0: until SIGINT or SIGTERM
  double fps = tovelin::identity::kFrameRate;
  double lingerSeconds = 0.0;  // the sink stays started this long after the last frame
  // Frames of another shape than the camera's (rows packed), for tests of
  // what the camera does with them.
  uint32_t width = tovelin::identity::kFrameWidth;
  uint32_t height = tovelin::identity::kFrameHeight;
};

inline constexpr char kProducerSummary[] =
    "Feeds a camera's sink stream with frames of a known pattern: frame i carries blue (x+i), "
    "green (y+i/256), red (x+y+7i), alpha 255, each mod 256. Prints one line of JSON at the end.";

// Declares test-producer's options on `commandLine`, writing into `options`,
// which must outlive the parse.
void declareProducerOptions(CommandLine& commandLine, ProducerOptions& options);

}  // namespace tools
