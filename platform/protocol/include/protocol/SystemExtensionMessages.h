// The payloads of the system-extension messages between a requesting
// process, camerad and cameractl (kinds 128..191 in MessageKind.h).
//
//   SubmitExtensionRequest        client -> camerad   a new request (event)
//   ExtensionNeedsApproval        camerad -> client   the user is being asked
//   ExtensionReplacementQuestion  camerad -> client   replace the installed copy?
//   ExtensionReplacementAnswer    client -> camerad   the delegate's answer
//   ExtensionRequestFinished      camerad -> client   the result; the request is over
//   ExtensionRequestFailed        camerad -> client   the error; the request is over
//   ListExtensionRequests         cameractl -> camerad (request) the requests that wait
//   DecideExtensionRequest        cameractl -> camerad (request) approve or deny one
//   ExtensionApprovalPolicy       cameractl -> camerad (request) read or set the policy
//   ListSystemExtensions          cameractl -> camerad (request) what is activated
//
// A client names each of its requests by a token of its choosing; camerad's
// own request ids are what cameractl lists and decides.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/CameraMessages.h"

namespace platform::protocol {

inline constexpr size_t kMaxIdentifierBytes = 255;
inline constexpr size_t kMaxDescriptionBytes = 1024;
inline constexpr uint32_t kMaxListedRequests = 256;

enum class ExtensionRequestKind : uint8_t { Activation = 0, Deactivation = 1 };
enum class ExtensionRequestState : uint8_t { AwaitingApproval = 0, AwaitingReplacementAnswer = 1 };

struct SubmitExtensionRequestMessage {
  uint64_t token = 0;
  ExtensionRequestKind kind = ExtensionRequestKind::Activation;
  std::string identifier;
  std::string bundlePath;  // the requester's main bundle on the simulated machine
};

// NeedsApproval carries only the token.
struct ExtensionRequestToken {
  uint64_t token = 0;
};

struct ExtensionCopy {
  std::string identifier;
  std::string version;
  std::string shortVersion;
  std::string path;
};

struct ReplacementQuestionMessage {
  uint64_t token = 0;
  ExtensionCopy installed;
  ExtensionCopy replacement;
};

struct ReplacementAnswerMessage {
  uint64_t token = 0;
  bool replace = false;
};

struct ExtensionRequestFinishedMessage {
  uint64_t token = 0;
  int64_t result = 0;
};

struct ExtensionRequestFailedMessage {
  uint64_t token = 0;
  int64_t code = 0;  // OSSystemExtensionErrorDomain
  std::string description;
};

struct PendingExtensionRequest {
  uint64_t id = 0;
  ExtensionRequestKind kind = ExtensionRequestKind::Activation;
  ExtensionRequestState state = ExtensionRequestState::AwaitingApproval;
  std::string identifier;
  std::string applicationPath;
};

// ListExtensionRequests has an empty body; its Reply body is this list.
struct PendingExtensionRequests {
  std::vector<PendingExtensionRequest> requests;
};

// Its Reply has status 0, or ENOENT when no request with that id awaits approval.
struct DecideExtensionRequestMessage {
  uint64_t id = 0;
  bool approve = false;
};

// An empty policy only asks; the Reply body is the policy in force afterwards.
// An unknown word is answered with EINVAL.
struct ExtensionApprovalPolicyMessage {
  std::string policy;
};

// One activated extension. An empty version means no copy is active yet (it
// is staged until the next start); an empty staged version means none waits.
struct ActivatedExtension {
  std::string identifier;
  std::string version;
  std::string shortVersion;
  std::string stagedVersion;
  std::string applicationPath;
  bool running = false;
  bool deactivatesAfterRestart = false;
  // Not started: its program changed on disk since the user approved it.
  bool programChanged = false;
};

// ListSystemExtensions has an empty body; its Reply body is this list.
struct ActivatedExtensions {
  std::vector<ActivatedExtension> extensions;
};

struct EmptyExtensionMessage {};

#define TOVELIN_SYSEXT_CODEC(Type)                   \
  void write(PayloadWriter& out, const Type& value); \
  bool read(PayloadReader& in, Type& value);
TOVELIN_SYSEXT_CODEC(SubmitExtensionRequestMessage)
TOVELIN_SYSEXT_CODEC(ExtensionRequestToken)
TOVELIN_SYSEXT_CODEC(ExtensionCopy)
TOVELIN_SYSEXT_CODEC(ReplacementQuestionMessage)
TOVELIN_SYSEXT_CODEC(ReplacementAnswerMessage)
TOVELIN_SYSEXT_CODEC(ExtensionRequestFinishedMessage)
TOVELIN_SYSEXT_CODEC(ExtensionRequestFailedMessage)
TOVELIN_SYSEXT_CODEC(PendingExtensionRequest)
TOVELIN_SYSEXT_CODEC(PendingExtensionRequests)
TOVELIN_SYSEXT_CODEC(DecideExtensionRequestMessage)
TOVELIN_SYSEXT_CODEC(ExtensionApprovalPolicyMessage)
TOVELIN_SYSEXT_CODEC(ActivatedExtension)
TOVELIN_SYSEXT_CODEC(ActivatedExtensions)
TOVELIN_SYSEXT_CODEC(EmptyExtensionMessage)
#undef TOVELIN_SYSEXT_CODEC

}  // namespace platform::protocol
