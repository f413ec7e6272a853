/*
 * Ties the surface tables to the connection generation they belong to. At most one set of tables
 * is current, held in `tables_` under `mutex_`; lookups by generation go through `tablesFor`,
 * which finds, makes or refuses them. The constructor hooks into the shared Connection, so
 * camerad's forget messages reach the matching table and a disconnect drops it. Callers on other
 * threads may still hold tables that were replaced or ended; those are freed when the last
 * reference goes.
 */
#include "transport/ConnectionSurfaces.h"

#include <PlatformTesting/CameradTesting.h>

#include <cstdio>

#include "core/Immortal.h"
#include "transport/Connection.h"

namespace platform::transport {
namespace {

// The connection of one generation, as a channel.
class ConnectionChannel final : public MessageChannel {
 public:
  explicit ConnectionChannel(uint64_t generation) : generation_(generation) {}

  uint64_t channelId() const override { return generation_; }
  bool send(const Message& message) override {
    return Connection::shared().send(generation_, message);
  }
  bool sendWithoutWaiting(const Message& message, bool* wouldBlock) override {
    return Connection::shared().sendWithoutWaiting(generation_, message, wouldBlock);
  }
  void misbehaved(const char* what) override {
    std::fprintf(stderr, "platform: camerad %s; disconnecting\n", what);
    Connection& connection = Connection::shared();
    if (connection.currentGeneration() == generation_) connection.disconnect();
  }

 private:
  const uint64_t generation_;
};

}  // namespace

// A caller's reference to either table keeps the whole (and the channel) alive.
struct ConnectionSurfaces::Tables {
  explicit Tables(uint64_t generation) : channel(generation), sent(channel), received(channel) {}

  // Declared first because both tables are constructed with it: it is built before them and
  // destroyed after them.
  ConnectionChannel channel;
  SentSurfaces sent;
  ReceivedSurfaces received;
};

// The handlers registered by the constructor capture `this` and are not unregistered here, so the
// object has to outlive every reader thread that may call them.
ConnectionSurfaces& ConnectionSurfaces::shared() {
  static Immortal<ConnectionSurfaces> surfaces;
  return *surfaces;
}

ConnectionSurfaces::ConnectionSurfaces() {
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::SurfaceForgetAsked,
                             [this](Message&& message, uint64_t generation) {
                               SurfaceTicket ticket;
                               // Makes no tables: a generation without them has sent no surface
                               // that could be forgotten.
                               auto tables = tablesFor(generation, false);
                               if (tables && decodePayload(message, ticket)) {
                                 tables->sent.forgetAsked(ticket.surfaceId);
                               }
                             });
  connection.setEventHandler(MessageKind::SurfaceForgotten,
                             [this](Message&& message, uint64_t generation) {
                               // Unlike the handler above, this makes the tables of a new
                               // generation, so `forgotten` sees the message even when no frame
                               // came first.
                               if (auto tables = tablesFor(generation, true)) {
                                 tables->received.forgotten(message);
                               }
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { connectionEnded(generation); });
}

std::shared_ptr<ConnectionSurfaces::Tables> ConnectionSurfaces::tablesFor(uint64_t generation,
                                                                          bool make) {
  // Declared before the guard, so it is destroyed after the guard on every path.
  std::shared_ptr<Tables> replaced;
  tovelin::MutexLock guard(mutex_);
  if (tables_ && tables_->channel.channelId() == generation) return tables_;
  // Generations only move forward. With `newestGeneration_` at 7 and its tables dropped, a request
  // for 7 or 6 gets null, while 8 gets new tables if `make` is set.
  if (!make || generation <= newestGeneration_) return nullptr;
  replaced = std::move(tables_);
  tables_ = std::make_shared<Tables>(generation);
  newestGeneration_ = generation;
  // Copied under the lock, since another thread may replace `tables_` as soon as it is released.
  auto made = tables_;
  guard.unlock();
  // Outside the lock: dropping mappings may forget surfaces this process sent.
  replaced.reset();
  return made;
}

std::shared_ptr<SentSurfaces> ConnectionSurfaces::sent(uint64_t generation) {
  auto tables = tablesFor(generation, true);
  // The aliasing constructor points at the member but shares ownership of the whole Tables.
  return tables ? std::shared_ptr<SentSurfaces>(tables, &tables->sent) : nullptr;
}

std::shared_ptr<ReceivedSurfaces> ConnectionSurfaces::received(uint64_t generation) {
  auto tables = tablesFor(generation, true);
  return tables ? std::shared_ptr<ReceivedSurfaces>(tables, &tables->received) : nullptr;
}

void ConnectionSurfaces::flushPending(uint64_t generation) {
  if (auto tables = tablesFor(generation, false)) tables->sent.flushPending();
}

void ConnectionSurfaces::connectionEnded(uint64_t generation) {
  std::shared_ptr<Tables> ended;
  {
    tovelin::MutexLock guard(mutex_);
    // Recorded even if the generation never had tables: if 5 ends before its first frame, a late
    // `sent(5)` gets null. A late end of 5 leaves the tables of 6 alone.
    if (generation > newestGeneration_) newestGeneration_ = generation;
    // Moved out so that the tables are destroyed after the inner block has released the lock.
    if (tables_ && tables_->channel.channelId() == generation) ended = std::move(tables_);
  }
}

std::shared_ptr<ConnectionSurfaces::Tables> ConnectionSurfaces::liveTables() {
  // Never connects. Without a live connection the generation is 0, which never has tables, so the
  // callers below report 0.
  return tablesFor(Connection::shared().currentGeneration(), false);
}

size_t ConnectionSurfaces::sentCount() {
  auto tables = liveTables();
  return tables ? tables->sent.size() : 0;
}

size_t ConnectionSurfaces::receivedCount() {
  auto tables = liveTables();
  return tables ? tables->received.size() : 0;
}

size_t ConnectionSurfaces::askToForgetAllReceived() {
  auto tables = liveTables();
  return tables ? tables->received.askToForgetAll() : 0;
}

SurfaceLookup receivedSurface(uint64_t generation, uint64_t surfaceId,
                              std::vector<UniqueFd>& descriptors, const SurfaceShape& shape,
                              IOSurfaceRef* surface) {
  *surface = nullptr;
  // Holding the table keeps its whole set alive through the lookup, even if the connection ends
  // meanwhile.
  auto table = ConnectionSurfaces::shared().received(generation);
  if (!table) return SurfaceLookup::Unusable;
  return table->lookUp(surfaceId, descriptors, shape, surface);
}

}  // namespace platform::transport

size_t platform_testing::sentSurfaceCount() {
  return platform::transport::ConnectionSurfaces::shared().sentCount();
}

size_t platform_testing::receivedSurfaceCount() {
  return platform::transport::ConnectionSurfaces::shared().receivedCount();
}

size_t platform_testing::askCameradToForgetReceivedSurfaces() {
  return platform::transport::ConnectionSurfaces::shared().askToForgetAllReceived();
}
