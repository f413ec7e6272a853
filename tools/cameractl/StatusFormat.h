// How cameractl shows camerad's status report: one text table per view, or
// the same facts as JSON.
//
// Thread: any; pure functions.
#pragma once

#include <string>

#include "protocol/ControlMessages.h"

namespace cameractl {

enum class View { Devices, Streams, Clients, Outputs, Status };

std::string formatText(const platform::protocol::StatusReport& report, View view);
std::string formatJson(const platform::protocol::StatusReport& report, View view);

// 'inpt' and the like, as the four characters.
std::string fourCharacters(uint32_t code);

}  // namespace cameractl
