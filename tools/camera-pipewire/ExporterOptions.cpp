/*
 * Binds the command line's options to their checks, and works out which socket a client would try
 * and what to print when nothing answers there. The environment is read through a callback, so the
 * path can be worked out for any set of variables.
 */
#include "ExporterOptions.h"

namespace camera_pipewire {

void declareExporterOptions(tools::CommandLine& commandLine, ExporterOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_option("--camera", options.camera, "The camera to offer")
      ->type_name("NAME")
      ->capture_default_str()
      ->check(tools::nonEmpty("a camera's name"));
  app.add_option("--poll-ms", options.pollMs, "How often the device list is read, in milliseconds")
      ->type_name("N")
      ->capture_default_str()
      ->check(tools::wholeNumber("a whole number from 10 to 60000",
                                 [](uint64_t ms) { return ms >= 10 && ms <= 60000; }));
}

std::string pipewireSocketPath(const std::function<const char*(const char*)>& variable) {
  // Unset and empty read the same, so an empty variable falls through to the next choice.
  const auto set = [&variable](const char* name) -> std::string {
    const char* value = variable(name);
    return value != nullptr ? value : "";
  };
  std::string remote = set("PIPEWIRE_REMOTE");
  if (remote.empty()) remote = "pipewire-0";
  // front() needs a non-empty string, which the default above guarantees.
  if (remote.front() == '/') return remote;
  for (const char* folder : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    if (std::string dir = set(folder); !dir.empty()) return dir + "/" + remote;
  }
  // No folder is set: the bare name is returned, without a directory.
  return remote;
}

std::string noPipeWireText(const std::string& socket) {
  return "camera-pipewire: no PipeWire server is running here (nothing answers at " + socket +
         "); start PipeWire (systemctl --user start pipewire wireplumber, or "
         "scripts/pipewire-session.sh DIR for a private session) and run camera-pipewire again\n";
}

}  // namespace camera_pipewire
