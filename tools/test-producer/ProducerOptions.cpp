/*
 * Declares test-producer's command line on a CLI11 app and binds the options to the fields of
 * ProducerOptions. Checks run before a value is stored, so a malformed one ends as an error text
 * instead. The size is one argument that fills two fields, so parseSize serves both its check and
 * its callback.
 */
#include "ProducerOptions.h"

namespace tools {

namespace {

// "WIDTHxHEIGHT", each from 1 to 8192.
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
  const size_t x = text.find('x');
  uint64_t w = 0;
  uint64_t h = 0;
  // "640x1440" gives 640 and 1440, while "0x720" splits well but fails on width 0. On failure the
  // outputs keep their old values.
  if (x == std::string::npos || !parseWholeNumber(text.substr(0, x), &w) ||
      !parseWholeNumber(text.substr(x + 1), &h) || w == 0 || h == 0 || w > 8192 || h > 8192) {
    return false;
  }
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return true;
}

}  // namespace

// capture_default_str puts the value held at this moment into the help, so `options` must already
// carry its defaults.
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
  // The bounds keep the frame interval between 1 ms and 10 s, so 1 / fps cannot divide by zero.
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
  app.add_option_function<std::string>(
         "--size",
         [&options](const std::string& text) { parseSize(text, &options.width, &options.height); },
         "Frames of another size, rows packed")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [](std::string& text) {
            // Only the verdict counts here, so the numbers are dropped; CLI11 takes an empty
            // string as a pass.
            uint32_t width = 0;
            uint32_t height = 0;
            return parseSize(text, &width, &height)
                       ? std::string()
                       : "needs WIDTHxHEIGHT, each from 1 to 8192, not \"" + text + "\"";
          },
          ""));
}

}  // namespace tools
