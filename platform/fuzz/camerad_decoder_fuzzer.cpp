// libFuzzer target: every packet a peer can send camerad, read by camerad's
// receiver and decoded as camerad's handler for its kind decodes it.
#include <cstddef>
#include <cstdint>

#include "Decoding.h"
#include "FuzzPacket.h"
#include "protocol/ControlMessages.h"
#include "protocol/SystemExtensionMessages.h"

using namespace platform::transport;
using namespace platform::sysext;
using platform::fuzzing::decodeAndRoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::fuzzing::receiveInput(data, size);
  if (!message) return 0;
  switch (message->kind) {
    case MessageKind::Hello:
      decodeAndRoundTrip<HelloRequest>(*message);
      break;
    case MessageKind::DescribeObject:
      decodeAndRoundTrip<ObjectRequest>(*message);
      break;
    case MessageKind::StartStream:
    case MessageKind::StopStream:
      decodeAndRoundTrip<StreamRequest>(*message);
      break;
    case MessageKind::Publish:
      decodeAndRoundTrip<PublishRequest>(*message);
      break;
    case MessageKind::Unpublish:
      decodeAndRoundTrip<UnpublishRequest>(*message);
      break;
    case MessageKind::ScheduledOutput:
      decodeAndRoundTrip<ScheduledOutputMessage>(*message);
      break;
    case MessageKind::StatusQuery:
      decodeAndRoundTrip<StatusQueryRequest>(*message);
      break;
    case MessageKind::SubmitExtensionRequest:
      decodeAndRoundTrip<SubmitExtensionRequestMessage>(*message);
      break;
    case MessageKind::ExtensionReplacementAnswer:
      decodeAndRoundTrip<ReplacementAnswerMessage>(*message);
      break;
    case MessageKind::ListExtensionRequests:
    case MessageKind::ListSystemExtensions:
      decodeAndRoundTrip<EmptyExtensionMessage>(*message);
      break;
    case MessageKind::DecideExtensionRequest:
      decodeAndRoundTrip<DecideExtensionRequestMessage>(*message);
      break;
    case MessageKind::ExtensionApprovalPolicy:
      decodeAndRoundTrip<ExtensionApprovalPolicyMessage>(*message);
      break;
    case MessageKind::Reply:
      platform::fuzzing::decodeReplyAs<ReplyStatus, LinkCountsReply>(*message);
      break;
    default:
      break;  // camerad closes a peer that sends any other kind
  }
  return 0;
}
