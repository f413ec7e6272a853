/*
 * Encodes and decodes the messages about requests, replacements, approvals and lists of system
 * extensions. Fields go out in a fixed order without names, so a write and its read must stay in
 * step, including the length limits given for strings. A failed read can leave a partly filled
 * value behind; the returned bool decides whether it may be used.
 */
#include "protocol/SystemExtensionMessages.h"

#include <algorithm>

namespace platform::protocol {

namespace {

// Smallest encoding of one PendingExtensionRequest: 8 for the id, 1 each for kind and state, and 2
// for each empty string, 14 bytes together.
constexpr size_t kMinPendingRequestBytes = 8 + 1 + 1 + 2 + 2;
constexpr size_t kMinActivatedExtensionBytes = 5 * 2 + 2;

// The bound highest is the last valid value, inclusive: with 1, a byte of 2 fails the reader. The
// cast value is still returned, so callers must check in.ok() before using it. A new enumerator
// means raising the number at each call.
template <class Enum>
Enum readEnum(PayloadReader& in, uint8_t highest) {
  const uint8_t value = in.u8();
  if (value > highest) in.fail();
  return static_cast<Enum>(value);
}

}  // namespace

void write(PayloadWriter& out, const SubmitExtensionRequestMessage& value) {
  out.u64(value.token).u8(static_cast<uint8_t>(value.kind));
  // The identifier has its own limit, while the path uses the default of string(); read has to
  // name the same limits.
  out.string(value.identifier, kMaxIdentifierBytes).string(value.bundlePath);
}
bool read(PayloadReader& in, SubmitExtensionRequestMessage& value) {
  value.token = in.u64();
  value.kind = readEnum<ExtensionRequestKind>(in, 1);
  value.identifier = in.string(kMaxIdentifierBytes);
  value.bundlePath = in.string();
  return in.ok();
}

void write(PayloadWriter& out, const ExtensionRequestToken& value) { out.u64(value.token); }
bool read(PayloadReader& in, ExtensionRequestToken& value) {
  value.token = in.u64();
  return in.ok();
}

// Also the building block of ReplacementQuestionMessage, which holds two of these, so a change
// here alters that message as well.
void write(PayloadWriter& out, const ExtensionCopy& value) {
  out.string(value.identifier, kMaxIdentifierBytes)
      .string(value.version, kMaxIdentifierBytes)
      .string(value.shortVersion, kMaxIdentifierBytes)
      .string(value.path);
}
bool read(PayloadReader& in, ExtensionCopy& value) {
  value.identifier = in.string(kMaxIdentifierBytes);
  value.version = in.string(kMaxIdentifierBytes);
  value.shortVersion = in.string(kMaxIdentifierBytes);
  value.path = in.string();
  return in.ok();
}

void write(PayloadWriter& out, const ReplacementQuestionMessage& value) {
  out.u64(value.token);
  write(out, value.installed);
  write(out, value.replacement);
}
bool read(PayloadReader& in, ReplacementQuestionMessage& value) {
  value.token = in.u64();
  // Stops at the first failure, leaving replacement untouched when installed could not be read.
  return read(in, value.installed) && read(in, value.replacement);
}

void write(PayloadWriter& out, const ReplacementAnswerMessage& value) {
  out.u64(value.token).boolean(value.replace);
}
bool read(PayloadReader& in, ReplacementAnswerMessage& value) {
  value.token = in.u64();
  value.replace = in.boolean();
  return in.ok();
}

void write(PayloadWriter& out, const ExtensionRequestFinishedMessage& value) {
  out.u64(value.token).i64(value.result);
}
bool read(PayloadReader& in, ExtensionRequestFinishedMessage& value) {
  value.token = in.u64();
  value.result = in.i64();
  return in.ok();
}

void write(PayloadWriter& out, const ExtensionRequestFailedMessage& value) {
  out.u64(value.token).i64(value.code).string(value.description, kMaxDescriptionBytes);
}
bool read(PayloadReader& in, ExtensionRequestFailedMessage& value) {
  value.token = in.u64();
  value.code = in.i64();
  value.description = in.string(kMaxDescriptionBytes);
  return in.ok();
}

void write(PayloadWriter& out, const PendingExtensionRequest& value) {
  out.u64(value.id).u8(static_cast<uint8_t>(value.kind)).u8(static_cast<uint8_t>(value.state));
  out.string(value.identifier, kMaxIdentifierBytes).string(value.applicationPath);
}
bool read(PayloadReader& in, PendingExtensionRequest& value) {
  value.id = in.u64();
  // Kind and state are separate bytes, each 0 or 1; another value in either makes the final ok()
  // false.
  value.kind = readEnum<ExtensionRequestKind>(in, 1);
  value.state = readEnum<ExtensionRequestState>(in, 1);
  value.identifier = in.string(kMaxIdentifierBytes);
  value.applicationPath = in.string();
  return in.ok();
}

void write(PayloadWriter& out, const PendingExtensionRequests& value) {
  // Enough for any machine; a longer list is cut rather than overflowing the packet.
  const size_t count = std::min<size_t>(value.requests.size(), kMaxListedRequests);
  // Has to be the shortened count, not requests.size(), or the reader would look for entries that
  // were never written.
  out.u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) write(out, value.requests[i]);
}
bool read(PayloadReader& in, PendingExtensionRequests& value) {
  const uint32_t count = in.count(kMaxListedRequests, kMinPendingRequestBytes);
  // A value that is reused must not keep entries of an earlier list.
  value.requests.clear();
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    PendingExtensionRequest request;
    // Entries read before a bad one stay in the list, so a false return means the whole list is to
    // be ignored.
    if (!read(in, request)) return false;
    value.requests.push_back(std::move(request));
  }
  return in.ok();
}

// Carries an id, as PendingExtensionRequest does, rather than a token.
void write(PayloadWriter& out, const DecideExtensionRequestMessage& value) {
  out.u64(value.id).boolean(value.approve);
}
bool read(PayloadReader& in, DecideExtensionRequestMessage& value) {
  value.id = in.u64();
  value.approve = in.boolean();
  return in.ok();
}

void write(PayloadWriter& out, const ExtensionApprovalPolicyMessage& value) {
  // The limit of 32 is repeated in read, and both have to change together. Which texts are valid
  // policies is not decided here.
  out.string(value.policy, 32);
}
bool read(PayloadReader& in, ExtensionApprovalPolicyMessage& value) {
  value.policy = in.string(32);
  return in.ok();
}

void write(PayloadWriter& out, const ActivatedExtension& value) {
  out.string(value.identifier, kMaxIdentifierBytes)
      .string(value.version, kMaxIdentifierBytes)
      .string(value.shortVersion, kMaxIdentifierBytes)
      .string(value.stagedVersion, kMaxIdentifierBytes)
      .string(value.applicationPath)
      .boolean(value.running)
      .boolean(value.deactivatesAfterRestart)
      .boolean(value.programChanged);
}
// The three booleans at the end look alike on the wire, so reading them in another order than
// write uses would go unnoticed.
bool read(PayloadReader& in, ActivatedExtension& value) {
  value.identifier = in.string(kMaxIdentifierBytes);
  value.version = in.string(kMaxIdentifierBytes);
  value.shortVersion = in.string(kMaxIdentifierBytes);
  value.stagedVersion = in.string(kMaxIdentifierBytes);
  value.applicationPath = in.string();
  value.running = in.boolean();
  value.deactivatesAfterRestart = in.boolean();
  value.programChanged = in.boolean();
  return in.ok();
}

void write(PayloadWriter& out, const ActivatedExtensions& value) {
  // Shares kMaxListedRequests with the list of pending requests, so changing that limit affects
  // both; entries past it are left out.
  const size_t count = std::min<size_t>(value.extensions.size(), kMaxListedRequests);
  out.u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) write(out, value.extensions[i]);
}
bool read(PayloadReader& in, ActivatedExtensions& value) {
  const uint32_t count = in.count(kMaxListedRequests, kMinActivatedExtensionBytes);
  value.extensions.clear();
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    ActivatedExtension extension;
    if (!read(in, extension)) return false;
    value.extensions.push_back(std::move(extension));
  }
  return in.ok();
}

// There is nothing to encode; read still passes on a failure the reader already had.
void write(PayloadWriter&, const EmptyExtensionMessage&) {}
bool read(PayloadReader& in, EmptyExtensionMessage&) { return in.ok(); }

}  // namespace platform::protocol
