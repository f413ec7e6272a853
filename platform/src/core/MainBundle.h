// How a process finds its main bundle. Private to the platform.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kMainBundleVariable = "TOVELIN_MAIN_BUNDLE";

// The simulated path of the main bundle of a program whose executable is at
// `executableHostPath`: TOVELIN_MAIN_BUNDLE when set; else the enclosing
// X.app or X.systemextension when the program is its Contents/MacOS/ program;
// else the program's folder.
std::string resolveMainBundlePath(std::string_view executableHostPath);

}  // namespace platform
