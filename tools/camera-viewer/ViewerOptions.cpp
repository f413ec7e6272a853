/*
 * Binds camera-viewer's command line to a ViewerOptions through CLI11. The limits and the snapshot
 * path are set by callbacks that fill an optional, so an absent option stays empty and differs
 * from any given value. Range checks run before those callbacks, so refused text never reaches the
 * struct.
 */
#include "ViewerOptions.h"

namespace tools {

void declareViewerOptions(CommandLine& commandLine, ViewerOptions& options) {
  CLI::App& app = commandLine.app();
  // The help shows the value `camera` holds at this moment, so its default must be in place before
  // the declaration.
  app.add_option("--camera", options.camera, "The camera to open")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option_function<double>(
         "--seconds", [&options](const double& seconds) { options.seconds = seconds; },
         "Stop after N seconds (fractions allowed)")
      ->type_name("N")
      ->check(finiteNumber("a positive number", [](double seconds) { return seconds > 0; }));
  // Zero is refused, so a limit that is set lets at least one frame through.
  app.add_option_function<uint64_t>(
         "--frames", [&options](const uint64_t& frames) { options.frames = frames; },
         "Stop after N frames")
      ->type_name("N")
      ->check(wholeNumber("a positive whole number", [](uint64_t frames) { return frames > 0; }));
  app.add_option_function<std::string>(
         "--snapshot", [&options](const std::string& path) { options.snapshot = path; },
         "Write the last content frame (else the last frame) as PNG")
      ->type_name("FILE.png");
  app.add_flag("--json", options.json, "Print one line of JSON at the end");
  app.add_flag("--checksums", options.checksums,
               "With --json: the checksum of every content frame, in order");
  app.add_flag("--timeline", options.timeline,
               "With --json: runs of black and content frames with host times");
}

}  // namespace tools
