// libFuzzer target: every packet camerad (or whatever answers on its
// socket) can send a client or an extension, and every packet the other end
// of a stream's link can send either, read by the receiver they share and
// decoded as the client side decodes its kind.
#include <cstddef>
#include <cstdint>

#include "Decoding.h"
#include "FuzzPacket.h"
#include "protocol/ControlMessages.h"
#include "protocol/SystemExtensionMessages.h"

using namespace platform::transport;
using namespace platform::sysext;
using platform::fuzzing::decodeAndRoundTrip;
using platform::fuzzing::decodeReplyAs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::fuzzing::receiveInput(data, size);
  if (!message) return 0;
  switch (message->kind) {
    case MessageKind::Reply:
      decodeReplyAs<HelloReply, ObjectIdList, ObjectDescription, PublishReply, StatusReport,
                    PendingExtensionRequests, ActivatedExtensions>(*message);
      break;
    case MessageKind::FrameDelivered:
      decodeAndRoundTrip<FrameMessage>(*message);
      break;
    case MessageKind::SendReleased:
    case MessageKind::DeliveryReturned:
      decodeAndRoundTrip<FrameTicket>(*message);
      break;
    case MessageKind::SurfaceForgotten:
    case MessageKind::SurfaceForgetAsked:
      decodeAndRoundTrip<SurfaceTicket>(*message);
      break;
    case MessageKind::SinkCredit:
      decodeAndRoundTrip<SinkCreditMessage>(*message);
      break;
    case MessageKind::SinkBufferSent:
      decodeAndRoundTrip<SinkBufferMessage>(*message);
      break;
    case MessageKind::StreamLinkOpened:
      decodeAndRoundTrip<StreamLinkMessage>(*message);
      break;
    case MessageKind::ClientStart:
      decodeAndRoundTrip<ClientStartRequest>(*message);
      break;
    case MessageKind::ClientStop:
      decodeAndRoundTrip<ClientStopRequest>(*message);
      break;
    case MessageKind::ClientGone:
      decodeAndRoundTrip<ClientGoneMessage>(*message);
      break;
    case MessageKind::ExtensionNeedsApproval:
      decodeAndRoundTrip<ExtensionRequestToken>(*message);
      break;
    case MessageKind::ExtensionReplacementQuestion:
      decodeAndRoundTrip<ReplacementQuestionMessage>(*message);
      break;
    case MessageKind::ExtensionRequestFinished:
      decodeAndRoundTrip<ExtensionRequestFinishedMessage>(*message);
      break;
    case MessageKind::ExtensionRequestFailed:
      decodeAndRoundTrip<ExtensionRequestFailedMessage>(*message);
      break;
    default:
      break;  // a kind the client side has no handler for is ignored
  }
  return 0;
}
