// A connection of its own to camerad for a program that only asks
// questions (cameractl, the multi-process test suites).
//
// One request at a time, each answered (or timed out) before the next goes
// out. There is no reader thread and no event handling, unlike a platform
// process's connection: anything camerad sends on its own is skipped while
// a reply is awaited.
//
// Thread-safety: one thread uses a channel at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/PacketSocket.h"
#include "protocol/WireFormat.h"

namespace platform::protocol {

class CameradChannel {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  // Connects to `socketPath` and introduces the caller as `program` (the name
  // camerad lists it under); nothing when camerad cannot be reached or
  // refuses the introduction.
  static std::optional<CameradChannel> open(const std::string& socketPath,
                                            const std::string& program);

  // Sends the request (its requestId is assigned here) and waits for its
  // reply; nothing when camerad went away or did not answer in time.
  std::optional<Message> request(Message message,
                                 std::chrono::milliseconds timeout = kRequestTimeout);

 private:
  explicit CameradChannel(UniqueFd socket) : socket_(std::move(socket)) {}

  UniqueFd socket_;
  PacketReceiver receiver_;
  uint64_t lastRequestId_ = 0;
};

}  // namespace platform::protocol
