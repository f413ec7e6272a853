// test-producer's command line.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct ProducerOptions {
  std::string uid = "0872CB17-B947-438A-B9E9-B2BB9889DBAD";
  std::string stream = "Tovelin Camera Sink";
  uint64_t frames = 0;  // 0: until SIGINT or SIGTERM
  double fps = 30.0;
  double lingerSeconds = 0.0;  // the sink stays started this long after the last frame
  // Frames of another shape than the camera's (rows packed), for tests of
  // what the camera does with them.
  uint32_t width = 1280;
  uint32_t height = 720;
  bool help = false;
};

std::optional<ProducerOptions> parseProducerOptions(const std::vector<std::string>& arguments,
                                                    std::string* error);

extern const char kProducerUsage[];

}  // namespace tools
