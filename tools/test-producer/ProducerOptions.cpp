#include "ProducerOptions.h"

namespace tools {

void declareProducerOptions(CommandLine& commandLine, ProducerOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_option("--uid", options.uid, "The device's unique identifier")
      ->type_name("UID")
      ->capture_default_str();
  app.add_option("--stream", options.stream, "The sink stream")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--frames", options.frames, "Frames to push, 0 for until SIGINT or SIGTERM")
      ->type_name("N")
      ->capture_default_str()
      ->check(wholeNumber("a whole number", [](uint64_t) { return true; }));
  app.add_option("--fps", options.fps, "Frames per second")
      ->type_name("F")
      ->capture_default_str()
      ->check(finiteNumber("a number from 0.1 to 1000",
                           [](double fps) { return fps >= 0.1 && fps <= 1000; }));
  app.add_option("--linger", options.lingerSeconds,
                 "Keep the sink started S seconds after the last frame")
      ->type_name("S")
      ->capture_default_str()
      ->check(finiteNumber("a number of seconds", [](double seconds) { return seconds >= 0; }));
}

}  // namespace tools
