/*
 * Runs the camera-pipewire program as a child of camerad and starts it again when it ends. start()
 * resolves the program once and launchNow() spawns it; the daemon's child-exit callback then
 * reaches onChildExit(), which either gives up or has scheduleLaunch() arm a timer that leads back
 * to launchNow(). The running pid, the backoff state and two flags carry the state between these
 * steps, with no locking, as all of it happens on the event loop thread.
 */
#include "ExporterSupervisor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace camerad::pipewire {

using sysext::Clock;
namespace {

constexpr char kExporterName[] = "camera-pipewire";

bool isExecutable(const std::string& path) {
  std::error_code error;
  // The regular-file test matters because access() with X_OK also succeeds on a folder that may be
  // searched. A missing path gives false, not an exception.
  return !path.empty() && std::filesystem::is_regular_file(path, error) &&
         ::access(path.c_str(), X_OK) == 0;
}

// "status 3", "signal 9 (Killed)".
std::string describeEnd(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int signal = WTERMSIG(waitStatus);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(waitStatus);
}

// Keeps the fraction, which a cast to whole seconds would drop: 1500 ms becomes 1.5.
double secondsOf(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

// The parser keeps references to the fields of options and writes them while parsing, so options
// must outlive the parse.
void addExporterOptions(tools::CommandLine& commandLine, ExporterOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_flag("--pipewire", options.enabled,
               "Offer this machine's cameras on the desktop session's PipeWire, keeping "
               "camera-pipewire running");
  app.add_option("--pipewire-exporter", options.program,
                 "The camera-pipewire program to run (default: beside camerad, else this "
                 "build's)")
      ->type_name("PATH")
      ->check(tools::nonEmpty("a path"));
}

std::string findExporter(const std::string& configured) {
  // A configured path that cannot be run gives an empty result and no fallback, so start() can
  // name that path in its message.
  if (!configured.empty()) return isExecutable(configured) ? configured : std::string();
  std::vector<std::string> candidates;
  std::error_code error;
  // The link leads to the running binary itself, whatever the working directory or argv[0]. If it
  // can't be read, only the build's own path is tried.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) candidates.push_back((self.parent_path() / kExporterName).string());
  candidates.push_back(TOVELIN_BUILT_EXPORTER);
  for (const std::string& candidate : candidates)
    if (isExecutable(candidate)) return candidate;
  return {};
}

bool pipeWireSocketPresent() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::filesystem::path socket = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  // An absolute PIPEWIRE_REMOTE is tested as it stands. A relative one is joined to the folder:
  // pipewire-1 with XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/pipewire-1.
  if (socket.is_relative()) {
    const char* folder = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (folder == nullptr || folder[0] == '\0') folder = std::getenv("XDG_RUNTIME_DIR");
    // libpipewire finds no server without one of them either.
    if (folder == nullptr || folder[0] == '\0') return false;
    socket = std::filesystem::path(folder) / socket;
  }
  std::error_code error;
  return std::filesystem::is_socket(socket, error);
}

ExporterSupervisor::ExporterSupervisor(Daemon& daemon, ExporterOptions options)
    : daemon_(daemon), options_(std::move(options)) {
  // The callback holds this, so no exit may be delivered once the supervisor is destroyed; in
  // main, run() has returned by then.
  daemon_.addChildExitObserver([this](pid_t pid, int status) { onChildExit(pid, status); });
}

ExporterSupervisor::~ExporterSupervisor() {
  // Its inherited connection closes with camerad anyway; this only spares
  // it the wait for that.
  if (running_) ::kill(*running_, SIGTERM);
}

void ExporterSupervisor::start() {
  if (!options_.enabled) return;
  program_ = findExporter(options_.program);
  if (program_.empty()) {
    if (!options_.program.empty()) {
      std::fprintf(stderr, "camerad: --pipewire: %s is not an executable program\n",
                   options_.program.c_str());
    } else {
      std::fprintf(stderr,
                   "camerad: --pipewire: camera-pipewire was not built here (it needs "
                   "libpipewire-0.3-dev and libyuv-dev); cameras are not offered on PipeWire\n");
    }
    return;
  }
  launchNow();
}

void ExporterSupervisor::launchNow() {
  // Cleared first, since the timer has now fired; otherwise scheduleLaunch() below would return
  // early and the retries would stop.
  scheduled_ = false;
  // Only checked after an exporter has ended with status 3, so the first launch goes ahead without
  // looking for the socket.
  if (waitingForPipeWire_ && !pipeWireSocketPresent()) {
    // A failed look is entered as a run that ended at once, so that the backoff spaces these looks
    // like quick exits.
    backoff_.launched(Clock::now());
    backoff_.exited(Clock::now());
    scheduleLaunch();
    return;
  }
  const Daemon::LaunchOptions launchOptions{.trusted = false, .stdoutToStderr = true};
  const std::optional<Daemon::LaunchedProcess> launched =
      daemon_.launch(program_, {}, {}, launchOptions);
  if (!launched) {
    // The daemon said why; a program that cannot be started will not start later.
    std::fprintf(stderr, "camerad: --pipewire: cameras are not offered on PipeWire\n");
    return;
  }
  running_ = launched->pid;
  backoff_.launched(Clock::now());
  // Stays quiet during a spell without PipeWire: a socket file may exist with no server behind it,
  // and the exporter would then end with 3 again.
  if (!waitingForPipeWire_)
    std::fprintf(stderr, "camerad: started %s (pid %d) for PipeWire\n", program_.c_str(),
                 static_cast<int>(launched->pid));
}

void ExporterSupervisor::onChildExit(pid_t pid, int waitStatus) {
  // The daemon reports its other children here too, so any pid but the exporter's is ignored.
  if (!running_ || *running_ != pid) return;
  running_.reset();
  const Clock::time_point now = Clock::now();
  backoff_.exited(now);
  const bool noPipeWire = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kNoPipeWireStatus;
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == kUsageStatus) {
    std::fprintf(stderr,
                 "camerad: %s refused its command line (status 2); cameras are not offered on "
                 "PipeWire\n",
                 program_.c_str());
    return;
  }
  // Used for the message only; scheduleLaunch() works it out afresh. A launch time already 2 s
  // past counts as 0.
  const double delay =
      secondsOf(std::max(Clock::duration::zero(), backoff_.earliestLaunch() - now));
  if (noPipeWire) {
    // Said once per spell without PipeWire, not at every retry.
    if (!waitingForPipeWire_)
      std::fprintf(stderr,
                   "camerad: no PipeWire is running for this session; cameras will be offered "
                   "there once it is (trying again, at most every %.0f s)\n",
                   secondsOf(sysext::LaunchBackoff::kMaximumDelay));
    waitingForPipeWire_ = true;
  } else {
    waitingForPipeWire_ = false;
    std::fprintf(stderr, "camerad: %s ended (%s); starting it again in %.1f s\n", program_.c_str(),
                 describeEnd(waitStatus).c_str(), delay);
  }
  scheduleLaunch();
}

void ExporterSupervisor::scheduleLaunch() {
  // At most one timer is pending, so two launches can't overlap.
  if (scheduled_) return;
  scheduled_ = true;
  const Clock::duration delay =
      std::max(Clock::duration::zero(), backoff_.earliestLaunch() - Clock::now());
  daemon_.loop().addTimer(delay, [this] { launchNow(); });
}

}  // namespace camerad::pipewire
