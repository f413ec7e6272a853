#include "ProducerOptions.h"

#include "CommandLine.h"

namespace tools {

const char kProducerUsage[] =
    "usage: test-producer [--uid UID] [--stream NAME] [--frames N] [--fps F] [--linger S]\n"
    "  --uid UID      the device's unique identifier (default the Tovelin Camera's)\n"
    "  --stream NAME  the sink stream (default \"Tovelin Camera Sink\")\n"
    "  --frames N     frames to push, 0 for until SIGINT or SIGTERM (default 0)\n"
    "  --fps F        frames per second (default 30)\n"
    "  --linger S     keep the sink started S seconds after the last frame (default 0)\n"
    "  --size WxH     frames of another size, rows packed (default 1280x720)\n"
    "Frame i carries the pattern blue (x+i), green (y+i/256), red (x+y+7i), alpha 255, each\n"
    "mod 256. Prints one line of JSON at the end.\n";

namespace {

bool parseNumber(const std::string& text, double minimum, double* value) {
  double parsed = 0;
  if (!parseFiniteNumber(text, &parsed) || parsed < minimum) return false;
  *value = parsed;
  return true;
}

}  // namespace

std::optional<ProducerOptions> parseProducerOptions(const std::vector<std::string>& arguments,
                                                    std::string* error) {
  ProducerOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name != "--uid" && name != "--stream" && name != "--frames" && name != "--fps" &&
        name != "--linger" && name != "--size") {
      *error = "unknown option " + name;
      return std::nullopt;
    }
    const std::string* value = takeOptionValue(arguments, &i, error);
    if (value == nullptr) return std::nullopt;
    const std::string& text = *value;
    if (name == "--uid") {
      options.uid = text;
    } else if (name == "--stream") {
      options.stream = text;
    } else if (name == "--frames") {
      if (!parseWholeNumber(text, &options.frames)) {
        *error = "--frames needs a whole number, not \"" + text + "\"";
        return std::nullopt;
      }
    } else if (name == "--fps") {
      if (!parseNumber(text, 0.1, &options.fps) || options.fps > 1000) {
        *error = "--fps needs a number from 0.1 to 1000, not \"" + text + "\"";
        return std::nullopt;
      }
    } else if (name == "--size") {
      const size_t x = text.find('x');
      uint64_t width = 0;
      uint64_t height = 0;
      if (x == std::string::npos || !parseWholeNumber(text.substr(0, x), &width) ||
          !parseWholeNumber(text.substr(x + 1), &height) || width == 0 || height == 0 ||
          width > 8192 || height > 8192) {
        *error = "--size needs WIDTHxHEIGHT, each from 1 to 8192, not \"" + text + "\"";
        return std::nullopt;
      }
      options.width = static_cast<uint32_t>(width);
      options.height = static_cast<uint32_t>(height);
    } else {
      if (!parseNumber(text, 0.0, &options.lingerSeconds)) {
        *error = "--linger needs a number of seconds, not \"" + text + "\"";
        return std::nullopt;
      }
    }
  }
  return options;
}

}  // namespace tools
