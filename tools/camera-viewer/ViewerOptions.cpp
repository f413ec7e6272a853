#include "ViewerOptions.h"

#include "CommandLine.h"

namespace tools {

const char kViewerUsage[] =
    "usage: camera-viewer [--camera NAME] [--seconds N] [--frames N] [--snapshot FILE.png]\n"
    "                     [--json] [--checksums] [--timeline]\n"
    "  --camera NAME      the camera to open (default \"" TOVELIN_CAMERA_NAME
    "\")\n"
    "  --seconds N        stop after N seconds (fractions allowed)\n"
    "  --frames N         stop after N frames\n"
    "  --snapshot FILE    write the last content frame (else the last frame) as PNG\n"
    "  --json             print one line of JSON at the end\n"
    "  --checksums        with --json: the checksum of every content frame, in order\n"
    "  --timeline         with --json: runs of black and content frames with host times\n";

namespace {

bool parseSeconds(const std::string& text, double* value) {
  return parseFiniteNumber(text, value) && *value > 0;
}

bool parseCount(const std::string& text, uint64_t* value) {
  return parseWholeNumber(text, value) && *value > 0;
}

}  // namespace

std::optional<ViewerOptions> parseViewerOptions(const std::vector<std::string>& arguments,
                                                std::string* error) {
  ViewerOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    auto value = [&] { return takeOptionValue(arguments, &i, error); };
    if (name == "--json") {
      options.json = true;
    } else if (name == "--checksums") {
      options.checksums = true;
    } else if (name == "--timeline") {
      options.timeline = true;
    } else if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--camera") {
      const std::string* text = value();
      if (text == nullptr) return std::nullopt;
      options.camera = *text;
    } else if (name == "--snapshot") {
      const std::string* text = value();
      if (text == nullptr) return std::nullopt;
      options.snapshot = *text;
    } else if (name == "--seconds") {
      const std::string* text = value();
      if (text == nullptr) return std::nullopt;
      double seconds = 0;
      if (!parseSeconds(*text, &seconds)) {
        *error = "--seconds needs a positive number, not \"" + *text + "\"";
        return std::nullopt;
      }
      options.seconds = seconds;
    } else if (name == "--frames") {
      const std::string* text = value();
      if (text == nullptr) return std::nullopt;
      uint64_t frames = 0;
      if (!parseCount(*text, &frames)) {
        *error = "--frames needs a positive whole number, not \"" + *text + "\"";
        return std::nullopt;
      }
      options.frames = frames;
    } else {
      *error = "unknown option " + name;
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace tools
