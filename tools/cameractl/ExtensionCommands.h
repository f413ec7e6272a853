// cameractl's system-extension subcommands: `requests` lists the requests
// that wait in camerad, `approve ID` and `deny ID` answer one as the user
// would, `policy [WORD]` reads or changes how camerad approves, and
// `extensions` lists what is activated.
//
// Thread: main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "protocol/SystemExtensionMessages.h"

namespace cameractl {

std::vector<Command> extensionCommands();

// A request id as typed: decimal digits only, not zero.
std::optional<uint64_t> parseRequestId(const std::string& text);
std::string formatRequests(const platform::protocol::PendingExtensionRequests& list, bool json);
std::string formatExtensions(const platform::protocol::ActivatedExtensions& list, bool json);

}  // namespace cameractl
