// camera-pipewire's command line, and what it tells a person whose desktop
// runs no PipeWire. Kept apart from the PipeWire code so the tools' shared
// table of habits checks it on every machine, PipeWire or not.
//
// Thread-safety: none; main thread, before the exporter runs.
#pragma once

#include <TovelinIdentity.h>

#include <functional>
#include <string>

#include "CommandLine.h"

namespace camera_pipewire {

struct ExporterOptions {
  std::string camera = tovelin::identity::kCameraName;
  unsigned pollMs = 500;
};

inline constexpr char kExporterSummary[] =
    "Offers the simulated machine's camera as a PipeWire Video/Source node while it is "
    "listed. Needs camerad (CAMERAD_SOCKET) and a running PipeWire: exits 1 without "
    "camerad, 3 without PipeWire. Prints one line of JSON on stdout when it ends.";

// Declares --camera and --poll-ms on `commandLine`, writing into `options`,
// which must outlive the parse.
void declareExporterOptions(tools::CommandLine& commandLine, ExporterOptions& options);

// The socket a PipeWire client connects to, as libpipewire finds it:
// PIPEWIRE_REMOTE (else "pipewire-0") in PIPEWIRE_RUNTIME_DIR, else
// XDG_RUNTIME_DIR, else USERPROFILE; an absolute PIPEWIRE_REMOTE as it is.
// `variable` reads the environment (null for unset).
std::string pipewireSocketPath(const std::function<const char*(const char*)>& variable);

// The one line (ending in '\n') camera-pipewire prints when no PipeWire
// server answers at `socket`: that PipeWire is not running, and how to start it.
std::string noPipeWireText(const std::string& socket);

}  // namespace camera_pipewire
