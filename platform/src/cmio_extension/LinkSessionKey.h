// What names one client's session of one published stream, in either
// direction: the generation of the connection to camerad it was started on,
// the stream's id and the client's id. The sink and the viewer sessions are
// both keyed by it, so that one filter picks the sessions that a stop, a
// departed client, an unpublish or a lost connection ends.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "protocol/WireFormat.h"

namespace platform::cmio {

using LinkSessionKey =
    std::tuple<uint64_t, uint32_t, protocol::Uuid>;  // generation, stream, client
using LinkSessionFilter = std::function<bool(const LinkSessionKey&)>;

inline uint64_t sessionGeneration(const LinkSessionKey& key) { return std::get<0>(key); }
inline uint32_t sessionStream(const LinkSessionKey& key) { return std::get<1>(key); }
inline const protocol::Uuid& sessionClient(const LinkSessionKey& key) { return std::get<2>(key); }

// Takes out of `sessions` every session `ends` picks, for the caller to end
// once it has let go of the lock that guards the map.
template <class Session>
std::vector<Session> takeSessions(std::map<LinkSessionKey, Session>& sessions,
                                  const LinkSessionFilter& ends) {
  std::vector<Session> taken;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (ends(it->first)) {
      taken.push_back(std::move(it->second));
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

}  // namespace platform::cmio
