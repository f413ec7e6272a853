#include "ViewerOptions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tools {

const char kViewerUsage[] =
    "usage: camera-viewer [--camera NAME] [--seconds N] [--frames N] [--snapshot FILE.png]\n"
    "                     [--json] [--checksums] [--timeline]\n"
    "  --camera NAME      the camera to open (default \"Tovelin Camera\")\n"
    "  --seconds N        stop after N seconds (fractions allowed)\n"
    "  --frames N         stop after N frames\n"
    "  --snapshot FILE    write the last content frame (else the last frame) as PNG\n"
    "  --json             print one line of JSON at the end\n"
    "  --checksums        with --json: the checksum of every content frame, in order\n"
    "  --timeline         with --json: runs of black and content frames with host times\n";

namespace {

bool parseSeconds(const std::string& text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed) || parsed <= 0) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parseCount(const std::string& text, uint64_t* value) {
  const char* last = text.data() + text.size();
  const auto [end, status] = std::from_chars(text.data(), last, *value);
  return !text.empty() && status == std::errc() && end == last && *value > 0;
}

}  // namespace

std::optional<ViewerOptions> parseViewerOptions(const std::vector<std::string>& arguments,
                                                std::string* error) {
  ViewerOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    auto value = [&]() -> const std::string* {
      if (i + 1 >= arguments.size()) {
        *error = name + " needs a value";
        return nullptr;
      }
      return &arguments[++i];
    };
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
