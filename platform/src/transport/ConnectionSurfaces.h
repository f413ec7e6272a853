// The surface tables of this process's connection to camerad: the surfaces
// it sent there and those camerad gave it, one pair per generation. A pair is
// made by the first frame of a generation and dropped when that connection
// ends, so ids of one connection never mean anything on the next; a frame
// of a generation that has ended finds no table.
//
// camerad misbehaving in a table's eyes (see ReceivedSurfaces.h) ends the
// connection of that generation, when it is still the live one.
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "TovelinThreadSafety.h"
#include "transport/ReceivedSurfaces.h"
#include "transport/SentSurfaces.h"

namespace platform::transport {

class ConnectionSurfaces {
 public:
  static ConnectionSurfaces& shared();
  ConnectionSurfaces();

  // The tables of `generation`, made if this is its first frame; null when
  // that connection has ended or a later one began.
  std::shared_ptr<SentSurfaces> sent(uint64_t generation);
  std::shared_ptr<ReceivedSurfaces> received(uint64_t generation);
  // Sends the forgets of `generation` that found the socket full, if it has a table.
  void flushPending(uint64_t generation);

  // Sizes of the live connection's tables, for tests.
  size_t sentCount();
  size_t receivedCount();
  size_t askToForgetAllReceived();

 private:
  struct Tables;

  std::shared_ptr<Tables> tablesFor(uint64_t generation, bool make);
  std::shared_ptr<Tables> liveTables();
  void connectionEnded(uint64_t generation);

  tovelin::Mutex mutex_;
  std::shared_ptr<Tables> tables_ TOVELIN_GUARDED_BY(mutex_);
  // The newest generation seen, live or ended; none older gets tables.
  uint64_t newestGeneration_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

// The surface a frame received on the connection of `generation` names
// (see ReceivedSurfaces::lookUp); Unusable for a late frame of a connection
// that has ended.
SurfaceLookup receivedSurface(uint64_t generation, uint64_t surfaceId,
                              std::vector<UniqueFd>& descriptors, const SurfaceShape& shape,
                              IOSurfaceRef* surface);

}  // namespace platform::transport
