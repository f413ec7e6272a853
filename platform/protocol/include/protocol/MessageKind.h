// Every kind of message our processes exchange, declared in one place: those
// on camerad's socket and those on the links between a stream's client and
// its extension.
//
// Each entry: the name, its number on the wire and the most descriptors one
// such message may carry. Numbers are grouped by the subsystem that handles
// them; a new subsystem takes a free range and adds its entries here, and
// camerad handles the kinds of its socket through one table of handlers by
// kind (see camerad/Daemon.h).
//
// Direction and shape of each payload: CameraMessages.h and
// ControlMessages.h for camerad's socket, LinkMessages.h for the links,
// SystemExtensionMessages.h for the system-extension manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::protocol {

// clang-format off
#define TOVELIN_MESSAGE_KINDS(X)                                              \
  /* Any peer: the answer to a request, matched by request id. */             \
  X(Reply,                 1, 0)                                              \
  /* Connection set-up, client -> camerad. */                                 \
  X(Hello,                 2, 0)                                              \
  /* Device side, client -> camerad (requests). */                            \
  X(ListDevices,          10, 0)                                              \
  X(DescribeObject,       11, 0)                                              \
  X(StartStream,          12, 0)                                              \
  X(StopStream,           13, 0)                                              \
  X(WatchDevices,         14, 0)                                              \
  /* Device side, camerad -> client (events, once watching). */               \
  X(PropertiesChanged,    15, 0)                                              \
  /* Frames, on the link between a stream's client and its extension that */ \
  /* camerad brokers at the start; camerad sends only the link's end.      */ \
  X(SinkBufferSent,       20, 1)  /* client -> extension, on a sink link */   \
  X(FrameDelivered,       21, 1)  /* extension -> client, on a source link */ \
  X(DeliveryReturned,     22, 0)  /* client -> extension, on a source link */ \
  X(SendReleased,         23, 0)  /* extension -> client, on a sink link */   \
  X(SinkCredit,           24, 0)  /* extension -> client, on a sink link */   \
  X(SurfaceForgotten,     26, 0)  /* a frame's sender -> its receiver */      \
  X(SurfaceForgetAsked,   27, 0)  /* a frame's receiver -> its sender */      \
  X(StreamLinkOpened,     28, 1)  /* camerad -> client */                     \
  /* Extension side. */                                                       \
  X(Publish,              30, 0)  /* extension -> camerad (request) */        \
  X(Unpublish,            31, 0)  /* extension -> camerad (request) */        \
  X(ClientStart,          32, 1)  /* camerad -> extension (request) */        \
  X(ClientStop,           33, 0)  /* camerad -> extension (request) */        \
  X(ClientGone,           34, 0)  /* camerad -> extension */                  \
  X(ScheduledOutput,      38, 0)  /* extension -> camerad */                  \
  X(LinkCountsQuery,      39, 0)  /* camerad -> extension (request) */        \
  /* Inspection, cameractl -> camerad (requests). 96..127. */                 \
  X(StatusQuery,          96, 0)                                              \
  /* System extensions, 128..191 (payloads: SystemExtensionMessages.h). */ \
  X(SubmitExtensionRequest,       128, 0)  /* client -> camerad */        \
  X(ExtensionNeedsApproval,       129, 0)  /* camerad -> client */        \
  X(ExtensionReplacementQuestion, 130, 0)  /* camerad -> client */        \
  X(ExtensionReplacementAnswer,   131, 0)  /* client -> camerad */        \
  X(ExtensionRequestFinished,     132, 0)  /* camerad -> client */        \
  X(ExtensionRequestFailed,       133, 0)  /* camerad -> client */        \
  X(ListExtensionRequests,        140, 0)  /* cameractl (request) */      \
  X(DecideExtensionRequest,       141, 0)  /* cameractl (request) */      \
  X(ExtensionApprovalPolicy,      142, 0)  /* cameractl (request) */      \
  X(ListSystemExtensions,         143, 0)  /* cameractl (request) */
// clang-format on

enum class MessageKind : uint16_t {
#define TOVELIN_DECLARE_KIND(name, value, maxFds) name = value,
  TOVELIN_MESSAGE_KINDS(TOVELIN_DECLARE_KIND)
#undef TOVELIN_DECLARE_KIND
};

// The declared entry of a kind number, or nothing for a number we never send.
struct MessageKindInfo {
  MessageKind kind;
  std::string_view name;
  unsigned maxFds;
};
std::optional<MessageKindInfo> messageKindInfo(uint16_t value);
std::string_view messageKindName(MessageKind kind);

}  // namespace platform::protocol
