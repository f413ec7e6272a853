// A peer that speaks the wire itself, for the suites that check what camerad
// and an extension accept: no platform connection, only the packets it sends.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/PacketSocket.h"
#include "protocol/UniqueFd.h"
#include "protocol/WireFormat.h"

namespace camerad_testing {

// A connection to camerad that said hello, as any peer must first.
platform::UniqueFd greetedConnection(const std::string& socketPath);

// The first message within a few seconds that `wanted` accepts, skipping the
// others; nothing when the socket ends or stays quiet.
std::optional<platform::transport::Message> receiveWanted(
    int socket, const std::function<bool(const platform::transport::Message&)>& wanted);

// True when the other end closed the socket within a few seconds, after
// whatever it had sent before.
bool closedAfterItsReplies(int socket);

// A memfd of one page sealed as a surface is.
platform::UniqueFd sealedMemfd();

}  // namespace camerad_testing
