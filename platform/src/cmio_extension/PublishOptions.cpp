/*
 * Keeps a process-wide table of the scope lists asked for individual streams, written by the test
 * hook and read by streamScopeOverride(). One mutex guards both sides, and the reader gets a copy
 * of the list. The table holds streams weakly, so an entry does not keep its stream alive.
 */
#include "cmio_extension/PublishOptions.h"

#include <PlatformTesting/CameradTesting.h>

#include <map>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"
#include "protocol/CameraMessages.h"

namespace platform::cmio {
namespace {

struct Overrides {
  tovelin::Mutex mutex;
  // Keyed by address; the weak reference tells a live stream from a new one at a reused address.
  std::map<const CMIOExtensionStream*,
           std::pair<std::weak_ptr<CMIOExtensionStream>, std::vector<uint32_t>>>
      scopes TOVELIN_GUARDED_BY(mutex);
};

Overrides& overrides() {
  static Immortal<Overrides> table;
  return *table;
}

}  // namespace

std::vector<uint32_t> streamScopeOverride(const CMIOExtensionStream& stream) {
  Overrides& table = overrides();
  tovelin::MutexLock guard(table.mutex);
  auto found = table.scopes.find(&stream);
  if (found == table.scopes.end()) return {};
  auto alive = found->second.first.lock();
  // An expired entry locks to null, which never equals the stream's address, so a new stream at a
  // reused address gets the usual scopes.
  if (alive.get() != &stream) return {};
  return found->second.second;
}

}  // namespace platform::cmio

void platform_testing::setStreamScopeOverride(const std::shared_ptr<CMIOExtensionStream>& stream,
                                              std::vector<uint32_t> scopes) {
  using namespace platform::cmio;
  if (!stream) return;
  // A longer list keeps its first kMaxScopesPerStream entries.
  if (scopes.size() > platform::protocol::kMaxScopesPerStream) {
    scopes.resize(platform::protocol::kMaxScopesPerStream);
  }
  Overrides& table = overrides();
  tovelin::MutexLock guard(table.mutex);
  // Each call sweeps out the entries of dead streams, as nothing else removes them.
  for (auto it = table.scopes.begin(); it != table.scopes.end();) {
    it = it->second.first.expired() ? table.scopes.erase(it) : std::next(it);
  }
  // An empty list withdraws the override, since readers take an empty answer to mean the usual
  // scopes.
  if (scopes.empty()) {
    table.scopes.erase(stream.get());
  } else {
    table.scopes[stream.get()] = {stream, std::move(scopes)};
  }
}
