// libFuzzer target: every packet camerad (or whatever answers on its
// socket) can send a client or an extension, and every packet the other end
// of a stream's link can send either, read by the receiver they share and
// decoded as the client side decodes its kind.
#include <cstddef>
#include <cstdint>

#include "Decoding.h"
#include "FuzzPacket.h"
#include "protocol/ControlMessages.h"
#include "protocol/LinkMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace protocol = platform::protocol;
using platform::fuzzing::decodeAndRoundTrip;
using platform::fuzzing::decodeReplyAs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::fuzzing::receiveInput(data, size);
  if (!message) return 0;
  switch (message->kind) {
    case protocol::MessageKind::Reply:
      decodeReplyAs<protocol::HelloReply, protocol::ObjectIdList, protocol::ObjectDescription,
                    protocol::PublishReply, protocol::StatusReport,
                    protocol::PendingExtensionRequests, protocol::ActivatedExtensions>(*message);
      break;
    case protocol::MessageKind::FrameDelivered:
      decodeAndRoundTrip<protocol::FrameMessage>(*message);
      break;
    case protocol::MessageKind::SendReleased:
    case protocol::MessageKind::DeliveryReturned:
      decodeAndRoundTrip<protocol::FrameTicket>(*message);
      break;
    case protocol::MessageKind::SurfaceForgotten:
    case protocol::MessageKind::SurfaceForgetAsked:
      decodeAndRoundTrip<protocol::SurfaceTicket>(*message);
      break;
    case protocol::MessageKind::SinkCredit:
      decodeAndRoundTrip<protocol::SinkCreditMessage>(*message);
      break;
    case protocol::MessageKind::SinkBufferSent:
      decodeAndRoundTrip<protocol::SinkBufferMessage>(*message);
      break;
    case protocol::MessageKind::StreamLinkOpened:
      decodeAndRoundTrip<protocol::StreamLinkMessage>(*message);
      break;
    case protocol::MessageKind::ClientStart:
      decodeAndRoundTrip<protocol::ClientStartRequest>(*message);
      break;
    case protocol::MessageKind::ClientStop:
      decodeAndRoundTrip<protocol::ClientStopRequest>(*message);
      break;
    case protocol::MessageKind::ClientGone:
      decodeAndRoundTrip<protocol::ClientGoneMessage>(*message);
      break;
    case protocol::MessageKind::ExtensionNeedsApproval:
      decodeAndRoundTrip<protocol::ExtensionRequestToken>(*message);
      break;
    case protocol::MessageKind::ExtensionReplacementQuestion:
      decodeAndRoundTrip<protocol::ReplacementQuestionMessage>(*message);
      break;
    case protocol::MessageKind::ExtensionRequestFinished:
      decodeAndRoundTrip<protocol::ExtensionRequestFinishedMessage>(*message);
      break;
    case protocol::MessageKind::ExtensionRequestFailed:
      decodeAndRoundTrip<protocol::ExtensionRequestFailedMessage>(*message);
      break;
    default:
      break;  // a kind the client side has no handler for is ignored
  }
  return 0;
}
