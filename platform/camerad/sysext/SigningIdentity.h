// The signing identifier of a running process, as the machine vouches for it.
//
// A process is known by what the kernel says about it: the file its pid
// executes (/proc/PID/exe). When that file is the main executable of an
// application bundle on the machine (APP.app/Contents/MacOS/NAME, with NAME
// the bundle's CFBundleExecutable), the process carries that bundle's
// CFBundleIdentifier as its signing identifier; any other process carries
// none (""). What a process says about itself (its hello, its environment,
// its arguments) plays no part. A program removed or replaced on disk while
// it runs carries none either: what it runs is no longer what the bundle holds.
//
// Thread-safety: pure functions of the file system and /proc; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace camerad::sysext {

// The bundle identifier whose main executable is `executable` (an absolute,
// resolved host path), if that bundle lies on the machine whose canonical
// root is `machineRoot`; otherwise "".
std::string signingIdentifierOfExecutable(const std::filesystem::path& machineRoot,
                                          const std::filesystem::path& executable);

// The same for the program that process `pid` runs now.
std::string signingIdentifierOfProcess(const std::filesystem::path& machineRoot, pid_t pid);

}  // namespace camerad::sysext
