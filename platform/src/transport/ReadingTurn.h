// Who reads a socket: one thread at a time, handed over without waking anyone
// unless a message comes.
//
// A reader that is about to run work that may block gives up its turn
// (handOff). A standby thread, parked in epoll on the same socket, is woken
// by the kernel only if a message arrives while the turn is free, and then
// reads on. When nothing arrives, the thread that gave up the turn takes it
// back once its work is done (takeBack), and no thread was woken at all:
// a hand-off costs two epoll_ctl calls instead of waking a sleeping thread,
// which on a virtual machine is tens of microseconds on the frame's road.
//
// Thread-safety: every member may be called from any thread. The socket
// stays the caller's and must outlive this object; it is watched only while
// the turn is free (one-shot, so a parked thread is woken once per hand-off
// at most), so the reader and a parked thread never wake together.
#pragma once

#include <cstdint>

#include "TovelinThreadSafety.h"
#include "protocol/UniqueFd.h"

namespace platform::transport {

class ReadingTurn {
 public:
  // False from valid() when epoll or an eventfd could not be had; then
  // handOff() always fails and the caller simply keeps reading.
  explicit ReadingTurn(int socket);

  bool valid() const { return epoll_.valid() && endWake_.valid(); }

  enum class HandOff {
    Parked,       // a standby thread is parked and will read if a message comes
    StartThread,  // none is: start one that calls park(); it counts as parked already
    Failed,       // nothing changed: the caller is still the reader
  };
  // On the reader: frees the turn.
  HandOff handOff();
  // After StartThread, when no thread could be started: true when the turn
  // is the caller's again, as if handOff() had failed; false when a thread
  // whose own work had ended took it meanwhile and reads on.
  bool threadNotStarted();

  enum class Next {
    Read,  // the turn was still free: the caller reads on
    Park,  // another thread reads: the caller becomes the standby, calling park()
    End,   // another thread reads and one is parked already, or the socket ended
  };
  // On the thread that handed off, once its work is done.
  Next takeBack();

  // Waits as the standby; true when this thread took the turn and reads,
  // false when it should end (the socket ended).
  bool park();

  // The socket has ended: parked threads end, and a later park() or
  // takeBack() says so at once.
  void end();

  // How often a parked thread took the turn (for tests).
  uint64_t turnsTakenByStandby();

 private:
  void watchSocket(bool forReading) TOVELIN_REQUIRES(mutex_);

  int socket_;
  UniqueFd epoll_;
  UniqueFd endWake_;  // an eventfd, readable once the socket ended

  tovelin::Mutex mutex_;
  bool free_ TOVELIN_GUARDED_BY(mutex_) = false;
  bool ended_ TOVELIN_GUARDED_BY(mutex_) = false;
  int parked_ TOVELIN_GUARDED_BY(mutex_) = 0;  // parked threads, and ones about to park
  uint64_t takenByStandby_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::transport
