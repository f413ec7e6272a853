/*
 * Builds the subcommands that deal with system extensions, and turns camerad's replies into text
 * or one line of JSON. A command's check runs while the command line is parsed, and its handler
 * runs later and relies on the words having passed. Handlers encode a request and send it through
 * ask or askFor, which share one connection, then print to context.out and return 0, or 1 on
 * failure. The two listings use askFor, while deciding and policy decode the reply themselves to
 * tell a malformed answer from a refusal.
 */
#include "ExtensionCommands.h"

#include <cerrno>
#include <charconv>

#include "Json.h"

namespace cameractl {
namespace {

using platform::protocol::ExtensionRequestKind;
using platform::protocol::ExtensionRequestState;
using platform::protocol::MessageKind;

// A two-way choice: a kind other than Activation reads as "deactivation". The word goes into both
// the text and the JSON output, so changing it changes what scripts see.
const char* kindWord(ExtensionRequestKind kind) {
  return kind == ExtensionRequestKind::Activation ? "activation" : "deactivation";
}

// As with kindWord, a state other than AwaitingApproval gets the second word, so a new enumerator
// would need its own case here.
const char* stateWord(ExtensionRequestState state) {
  return state == ExtensionRequestState::AwaitingApproval ? "awaiting-approval"
                                                          : "awaiting-replacement-answer";
}

int listRequests(CommandContext& context) {
  platform::protocol::PendingExtensionRequests list;
  if (!askFor(context,
              platform::protocol::encodeMessage(MessageKind::ListExtensionRequests, 0,
                                                platform::protocol::EmptyExtensionMessage{}),
              "list its requests", &list)) {
    // askFor has already reported the reason, so a second message here would put two JSON answers
    // on context.out under --json.
    return 1;
  }
  std::fputs(formatRequests(list, context.json).c_str(), context.out);
  return 0;
}

// The same words are spelled out again in policyProblem's message and in the help line in
// extensionCommands, so a new policy has to be added in all three places.
constexpr const char* kPolicyWords[] = {"auto", "manual", "deny", "restart"};

// The text starts with a verb because the parser puts the command's name in front: "approve takes
// one request id ...". An empty result means the words are fine.
std::string requestIdProblem(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1 && parseRequestId(arguments[0])) return {};
  return "takes one request id (a whole number above 0; cameractl requests lists them)";
}

std::string policyProblem(const std::vector<std::string>& arguments) {
  // No word is valid: it asks for the current policy rather than setting one.
  if (arguments.empty()) return {};
  if (arguments.size() == 1) {
    for (const char* word : kPolicyWords) {
      if (arguments[0] == word) return {};
    }
  }
  return "takes at most one of auto, manual, deny, restart";
}

// Makes the handler for both approve and deny. The captured flag goes into the request and also
// picks the word or JSON value printed at the end.
std::function<int(CommandContext&)> deciding(bool approve) {
  return [approve](CommandContext& context) {
    // Dereferenced without a test because requestIdProblem has already accepted exactly one word
    // that parses. A table entry that uses this handler must keep that check.
    const uint64_t id = *parseRequestId(context.arguments.at(0));
    auto reply = ask(context, platform::protocol::encodeMessage(
                                  MessageKind::DecideExtensionRequest, 0,
                                  platform::protocol::DecideExtensionRequestMessage{id, approve}));
    if (!reply) return 1;
    int32_t status = 0;
    // A reply that can't be decoded is kept apart from a decoded non-zero status, since status
    // holds nothing meaningful in the first case.
    if (!platform::protocol::decodeStatusReply(*reply, status)) {
      return fail(context, 1, "camerad sent a malformed answer");
    }
    // Must come before the general non-zero test, which would otherwise report an unknown id as
    // just "camerad refused" with a number.
    if (status == ENOENT) {
      return fail(context, 1, "no request " + std::to_string(id) + " awaits approval");
    }
    if (status != 0) return fail(context, 1, "camerad refused (" + std::to_string(status) + ")");
    if (context.json) {
      const tools::Json json = {{"id", id}, {"approved", approve}};
      std::fprintf(context.out, "%s\n", tools::jsonLine(json).c_str());
    } else {
      // The cast matches %llu on platforms where uint64_t is unsigned long.
      std::fprintf(context.out, "%s request %llu\n", approve ? "approved" : "denied",
                   static_cast<unsigned long long>(id));
    }
    return 0;
  };
}

int listExtensions(CommandContext& context) {
  platform::protocol::ActivatedExtensions list;
  if (!askFor(context,
              platform::protocol::encodeMessage(MessageKind::ListSystemExtensions, 0,
                                                platform::protocol::EmptyExtensionMessage{}),
              "list its extensions", &list)) {
    return 1;
  }
  std::fputs(formatExtensions(list, context.json).c_str(), context.out);
  return 0;
}

int policy(CommandContext& context) {
  platform::protocol::ExtensionApprovalPolicyMessage body;
  // Without a word the body goes out as constructed. In both cases what gets printed is the policy
  // in camerad's answer, not the word typed.
  if (!context.arguments.empty()) body.policy = context.arguments[0];
  auto reply = ask(
      context, platform::protocol::encodeMessage(MessageKind::ExtensionApprovalPolicy, 0, body));
  if (!reply) return 1;
  platform::protocol::ExtensionApprovalPolicyMessage answer;
  int32_t status = 0;
  if (!platform::protocol::decodeReply(*reply, status, answer)) {
    return fail(context, 1, "camerad sent a malformed answer");
  }
  if (status != 0) return fail(context, 1, "camerad refused (" + std::to_string(status) + ")");
  if (context.json) {
    const tools::Json json = {{"policy", answer.policy}};
    std::fprintf(context.out, "%s\n", tools::jsonLine(json).c_str());
  } else {
    std::fprintf(context.out, "%s\n", answer.policy.c_str());
  }
  return 0;
}

}  // namespace

// from_chars skips no blanks and takes no sign for an unsigned type, so " 3" and "-1" fail at
// once. It stops at the first non-digit, so "3x" parses 3 but leaves stop short of end and is
// refused. A number above the 64-bit range sets error. Leading zeros pass: "007" gives 7.
std::optional<uint64_t> parseRequestId(const std::string& text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || stop != end || id == 0) return std::nullopt;
  return id;
}

std::string formatRequests(const platform::protocol::PendingExtensionRequests& list, bool json) {
  // Handled before the empty-list sentence below, so JSON readers get an empty array and never
  // prose.
  if (json) {
    tools::Json requests = tools::Json::array();
    for (const auto& request : list.requests) {
      requests.push_back({{"id", request.id},
                          {"kind", kindWord(request.kind)},
                          {"state", stateWord(request.state)},
                          {"identifier", request.identifier},
                          {"applicationPath", request.applicationPath}});
    }
    return tools::jsonLine({{"requests", std::move(requests)}}) + "\n";
  }
  if (list.requests.empty()) return "no system-extension requests are waiting\n";
  std::string text;
  for (const auto& request : list.requests) {
    text += std::to_string(request.id) + "  " + kindWord(request.kind) + "  " +
            stateWord(request.state) + "  " + request.identifier + "  " + request.applicationPath +
            "\n";
  }
  return text;
}

// The JSON form gives the raw fields; the text form condenses them into one state phrase and
// leaves out shortVersion.
std::string formatExtensions(const platform::protocol::ActivatedExtensions& list, bool json) {
  if (json) {
    tools::Json extensions = tools::Json::array();
    for (const auto& extension : list.extensions) {
      extensions.push_back({{"identifier", extension.identifier},
                            {"version", extension.version},
                            {"shortVersion", extension.shortVersion},
                            {"stagedVersion", extension.stagedVersion},
                            {"applicationPath", extension.applicationPath},
                            {"running", extension.running},
                            {"deactivatesAfterRestart", extension.deactivatesAfterRestart},
                            {"programChanged", extension.programChanged}});
    }
    return tools::jsonLine({{"extensions", std::move(extensions)}}) + "\n";
  }
  if (list.extensions.empty()) return "no system extensions are activated\n";
  std::string text;
  for (const auto& extension : list.extensions) {
    // The order of the tests matters. An empty version means nothing is active yet, which wins
    // over the rest. A running extension reads as "running" even if programChanged is set; only
    // the JSON shows both.
    std::string state = extension.version.empty() ? "activates after a restart"
                        : extension.running       ? "running"
                        : extension.programChanged
                            ? "not started: its program changed since it was approved"
                            : "not running";
    // Added only when there is an active version, because otherwise the staged one already fills
    // the version column. With version 4, stagedVersion 5, not running and deactivatesAfterRestart
    // set, the state becomes "not running, 5 after a restart, deactivates after a restart".
    if (!extension.version.empty() && !extension.stagedVersion.empty()) {
      state += ", " + extension.stagedVersion + " after a restart";
    }
    if (extension.deactivatesAfterRestart) state += ", deactivates after a restart";
    text += extension.identifier + "  " +
            (extension.version.empty() ? extension.stagedVersion : extension.version) + "  " +
            state + "  " + extension.applicationPath + "\n";
  }
  return text;
}

// commandTable appends these after its own entries. Those that take words carry a check; for the
// others the parser refuses extra words, so none is needed.
std::vector<Command> extensionCommands() {
  return {
      {"requests", "", "system-extension requests that wait, with their ids", listRequests},
      {"approve", "ID", "approve a waiting system-extension request", deciding(true),
       requestIdProblem},
      {"deny", "ID", "deny a waiting system-extension request", deciding(false),
       requestIdProblem},
      {"policy", "[WORD]", "show or set the approval policy: auto, manual, deny, restart", policy,
       policyProblem},
      {"extensions", "", "the activated system extensions: version, running, pending changes",
       listExtensions},
  };
}

}  // namespace cameractl
