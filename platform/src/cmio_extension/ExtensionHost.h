// Where the extension framework's calls go: the host installed by a test
// (see PlatformTesting/ExtensionHost.h), else the default one, which
// publishes through camerad and serves each client on the link camerad
// opens to it.
#pragma once

#include <PlatformTesting/ExtensionHost.h>

#include <functional>
#include <memory>

namespace platform::cmio {

using platform_testing::ExtensionHost;
using platform_testing::setExtensionHost;

// The host that framework calls go to: the installed one, else the default
// factory's (created on first use), else none (calls are dropped).
std::shared_ptr<ExtensionHost> extensionHost();
// Registered once by the default host at library load.
void setDefaultExtensionHostFactory(std::function<std::shared_ptr<ExtensionHost>()> factory);

}  // namespace platform::cmio
