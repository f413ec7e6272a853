// Decoding a received message as its reader would, and checking that what
// decodes also encodes and decodes again: a body the decoder accepts but
// the encoder cannot write (or writes differently sized) is a fault too.
#pragma once

#include <cstdlib>

#include "protocol/CameraMessages.h"

namespace platform::fuzzing {

template <class Body>
void decodeAndRoundTrip(const protocol::Message& message) {
  Body body;
  if (!protocol::decodePayload(message, body)) return;
  protocol::Message again = protocol::encodeMessage(message.kind, message.requestId, body);
  Body twice;
  if (!protocol::decodePayload(again, twice)) std::abort();
  if (protocol::encodeMessage(message.kind, message.requestId, twice).payload != again.payload)
    std::abort();
}

// A reply: its status, then the body one of the requests expects.
template <class... Bodies>
void decodeReplyAs(const protocol::Message& message) {
  int32_t status = 0;
  (void)protocol::decodeStatusReply(message, status);
  (
      [&] {
        Bodies body;
        (void)protocol::decodeReply(message, status, body);
      }(),
      ...);
}

}  // namespace platform::fuzzing
