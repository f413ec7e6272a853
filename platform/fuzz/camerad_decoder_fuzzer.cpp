// libFuzzer target: every packet a peer can send camerad, read by camerad's
// receiver and decoded as camerad's handler for its kind decodes it.
#include <cstddef>
#include <cstdint>

#include "Decoding.h"
#include "FuzzPacket.h"
#include "protocol/ControlMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace protocol = platform::protocol;
using platform::fuzzing::decodeAndRoundTrip;

// Returns 0 for accepted and refused input alike, since a fault shows as an abort in
// decodeAndRoundTrip or a crash in the decoders. The switch sees just the messages that
// receiveInput's receiver accepted. The kind picks the body type, so a case paired with another
// type would exercise a decoder that does not belong to that kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::fuzzing::receiveInput(data, size);
  if (!message) return 0;
  switch (message->kind) {
    case protocol::MessageKind::Hello:
      decodeAndRoundTrip<protocol::HelloRequest>(*message);
      break;
    case protocol::MessageKind::DescribeObject:
      decodeAndRoundTrip<protocol::ObjectRequest>(*message);
      break;
    // Both kinds carry a StreamRequest. The round trip encodes with the message's own kind, so a
    // StopStream is encoded again as a StopStream.
    case protocol::MessageKind::StartStream:
    case protocol::MessageKind::StopStream:
      decodeAndRoundTrip<protocol::StreamRequest>(*message);
      break;
    case protocol::MessageKind::Publish:
      decodeAndRoundTrip<protocol::PublishRequest>(*message);
      break;
    case protocol::MessageKind::Unpublish:
      decodeAndRoundTrip<protocol::UnpublishRequest>(*message);
      break;
    case protocol::MessageKind::ScheduledOutput:
      decodeAndRoundTrip<protocol::ScheduledOutputMessage>(*message);
      break;
    case protocol::MessageKind::StatusQuery:
      decodeAndRoundTrip<protocol::StatusQueryRequest>(*message);
      break;
    case protocol::MessageKind::SubmitExtensionRequest:
      decodeAndRoundTrip<protocol::SubmitExtensionRequestMessage>(*message);
      break;
    case protocol::MessageKind::ExtensionReplacementAnswer:
      decodeAndRoundTrip<protocol::ReplacementAnswerMessage>(*message);
      break;
    case protocol::MessageKind::ListExtensionRequests:
    case protocol::MessageKind::ListSystemExtensions:
      decodeAndRoundTrip<protocol::EmptyExtensionMessage>(*message);
      break;
    case protocol::MessageKind::DecideExtensionRequest:
      decodeAndRoundTrip<protocol::DecideExtensionRequestMessage>(*message);
      break;
    case protocol::MessageKind::ExtensionApprovalPolicy:
      decodeAndRoundTrip<protocol::ExtensionApprovalPolicyMessage>(*message);
      break;
    // A reply is only decoded, not encoded again: decodeReplyAs reads the status once, then tries
    // each listed body on the same message, whatever that status was.
    case protocol::MessageKind::Reply:
      platform::fuzzing::decodeReplyAs<protocol::ReplyStatus, protocol::LinkCountsReply>(*message);
      break;
    default:
      break;  // camerad closes a peer that sends any other kind
  }
  return 0;
}
