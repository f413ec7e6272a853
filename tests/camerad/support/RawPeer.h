// A peer that speaks the wire itself, for the suites that check what camerad
// and an extension accept: no platform connection, only the packets it sends.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <optional>
#include <string>

#include "protocol/CameraMessages.h"
#include "protocol/PacketSocket.h"
#include "protocol/UniqueFd.h"
#include "protocol/WireFormat.h"

namespace camerad_testing {

// A connection to camerad that said hello, as any peer must first.
platform::UniqueFd greetedConnection(const std::string& socketPath);

// The first message within a few seconds that `wanted` accepts, skipping the
// others; nothing when the socket ends or stays quiet.
std::optional<platform::protocol::Message> receiveWanted(
    int socket, const std::function<bool(const platform::protocol::Message&)>& wanted);

// True when the other end closed the socket within a few seconds, after
// whatever it had sent before.
bool closedAfterItsReplies(int socket);

// True when camerad answers a status query on `connection` (a greeted
// connection) within a few seconds: the connection still stands.
bool stillAnswers(int connection);

// A memfd of one page sealed as a surface is.
platform::UniqueFd sealedMemfd();

// A client that started a stream over its own connection, and its end of
// the stream's link.
struct RawStreamClient {
  platform::UniqueFd connection;
  platform::UniqueFd link;
};
std::optional<RawStreamClient> startStreamRaw(const std::string& socketPath, CMIODeviceID device,
                                              CMIOStreamID stream);

// A camera of one stream published on `socket` (a greeted connection) as an
// extension would publish it; its device's and stream's ids.
struct RawCamera {
  CMIODeviceID device = 0;
  CMIOStreamID stream = 0;
};
std::optional<RawCamera> publishRawCamera(int socket,
                                          platform::protocol::StreamDirection direction);

// Answers camerad's next ClientStart on `socket` with success; the
// extension's end of the link that came with it.
platform::UniqueFd answerClientStart(int socket);

}  // namespace camerad_testing
