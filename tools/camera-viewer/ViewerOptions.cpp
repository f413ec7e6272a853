/*
 * Binds each flag to a field of the options and checks the numbers and the snapshot path during
 * the parse. Limits and the snapshot path go through callbacks that run only when the flag is
 * given, so an empty optional means the user did not ask for it. The snapshot check also looks at
 * the disk, so its answer depends on the folders present at that moment.
 */
#include "ViewerOptions.h"

#include <algorithm>
#include <filesystem>

namespace tools {
namespace {

// A snapshot is refused before any streaming: the file is PNG whatever it is
// called, so its name must say so, and its folder must already be there.
std::string snapshotProblem(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // tolower is undefined for negative values, hence the unsigned char. "Snap.PNG" yields ".PNG",
  // then ".png", and passes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension != ".png") return "writes PNG: the name must end in .png, not \"" + path + "\"";
  // A bare name such as "snap.png" has an empty parent path; it means the current folder and skips
  // the folder check.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // With an error_code, is_directory returns false instead of throwing, so a lookup that fails is
  // refused too.
  std::error_code error;
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    return "the folder " + folder.string() + " does not exist";
  }
  // CLI11 reads an empty string from a validator as success and any other text as the error
  // message.
  return {};
}

}  // namespace

void declareViewerOptions(CommandLine& commandLine, ViewerOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_option("--camera", options.camera, "The camera to open")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option_function<double>(
         "--seconds", [&options](const double& seconds) { options.seconds = seconds; },
         "Stop after N seconds (fractions allowed; default: run until Ctrl-C, failing when "
         "no frame comes within 5 s)")
      ->type_name("N")
      ->check(finiteNumber("a positive number", [](double seconds) { return seconds > 0; }));
  app.add_option_function<double>(
         "--wait", [&options](const double& seconds) { options.waitSeconds = seconds; },
         "Wait up to N seconds for the camera to appear (listening, not polling; default: "
         "fail at once when it is missing)")
      ->type_name("SECONDS")
      ->check(finiteNumber("a positive number", [](double seconds) { return seconds > 0; }));
  app.add_option_function<uint64_t>(
         "--frames", [&options](const uint64_t& frames) { options.frames = frames; },
         "Stop after N frames (default: no limit)")
      ->type_name("N")
      ->check(wholeNumber("a positive whole number", [](uint64_t frames) { return frames > 0; }));
  app.add_option_function<std::string>(
         "--snapshot", [&options](const std::string& path) { options.snapshot = path; },
         "Write the last content frame (else the last frame) as PNG, into a folder that exists")
      ->type_name("FILE.png")
      ->check(CLI::Validator(snapshotProblem, ""));
  // The pointer is kept so that the two flags below can name --json in needs().
  CLI::Option* json = app.add_flag("--json", options.json, "Print one line of JSON at the end");
  // Both only add to the JSON summary; without it they would be lost.
  app.add_flag("--checksums", options.checksums,
               "With --json: the checksum of every content frame, in order")
      ->needs(json);
  app.add_flag("--timeline", options.timeline,
               "With --json: runs of black and content frames with host times")
      ->needs(json);
}

}  // namespace tools
