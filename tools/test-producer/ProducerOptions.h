// test-producer's command line.
//
// Thread-safety: pure functions.
#pragma once

#include <TovelinIdentity.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct ProducerOptions {
  std::string uid = tovelin::identity::kDeviceUID;
  std::string stream = tovelin::identity::kSinkStreamName;
  uint64_t frames = 0;  // 0: until SIGINT or SIGTERM
  double fps = tovelin::identity::kFrameRate;
  double lingerSeconds = 0.0;  // the sink stays started this long after the last frame
  bool help = false;
};

std::optional<ProducerOptions> parseProducerOptions(const std::vector<std::string>& arguments,
                                                    std::string* error);

extern const char kProducerUsage[];

}  // namespace tools
