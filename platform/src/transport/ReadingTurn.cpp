#include "transport/ReadingTurn.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace platform::transport {

ReadingTurn::ReadingTurn(int socket)
    : socket_(socket),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      endWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!valid()) return;
  // The socket is registered unwatched: one-shot with no event asked for, so
  // only a hang-up could report it, and then once.
  epoll_event socketEvent{};
  socketEvent.events = EPOLLONESHOT;
  epoll_event endEvent{};
  endEvent.events = EPOLLIN;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket_, &socketEvent) != 0 ||
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, endWake_.get(), &endEvent) != 0) {
    epoll_.reset();
  }
}

void ReadingTurn::watchSocket(bool forReading) {
  epoll_event event{};
  event.events = EPOLLONESHOT | (forReading ? EPOLLIN : 0u);
  // Cannot fail for a registered descriptor and a valid epoll: both are ours.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_, &event);
}

ReadingTurn::HandOff ReadingTurn::handOff() {
  if (!valid()) return HandOff::Failed;
  tovelin::MutexLock guard(mutex_);
  if (ended_ || free_) return HandOff::Failed;
  HandOff result = HandOff::Parked;
  if (parked_ == 0) {
    ++parked_;
    result = HandOff::StartThread;
  }
  free_ = true;
  // Level-triggered: a message that is already waiting wakes the standby now.
  watchSocket(true);
  return result;
}

bool ReadingTurn::threadNotStarted() {
  tovelin::MutexLock guard(mutex_);
  --parked_;
  if (!free_) return false;  // a thread whose work ended took the turn meanwhile
  free_ = false;
  watchSocket(false);
  return true;
}

ReadingTurn::Next ReadingTurn::takeBack() {
  tovelin::MutexLock guard(mutex_);
  if (free_) {
    free_ = false;
    watchSocket(false);
    return Next::Read;
  }
  if (ended_ || parked_ > 0) return Next::End;
  ++parked_;
  return Next::Park;
}

bool ReadingTurn::park() {
  for (;;) {
    // Which descriptor woke it does not matter: the state under the lock says
    // what to do.
    epoll_event events[2];
    if (::epoll_wait(epoll_.get(), events, 2, -1) < 0 && errno != EINTR) {
      // Nothing to wait with: leave the turn to the others rather than spin.
      tovelin::MutexLock guard(mutex_);
      --parked_;
      return false;
    }
    tovelin::MutexLock guard(mutex_);
    if (ended_) {
      --parked_;
      return false;
    }
    // A wake without a free turn is the reader's, who took the turn back
    // before this thread got the lock: wait again.
    if (free_) {
      free_ = false;
      --parked_;
      ++takenByStandby_;
      return true;
    }
  }
}

void ReadingTurn::end() {
  tovelin::MutexLock guard(mutex_);
  if (ended_) return;
  ended_ = true;
  if (endWake_.valid()) {
    uint64_t one = 1;
    // The eventfd stays readable, so every parked thread sees it.
    [[maybe_unused]] ssize_t written = ::write(endWake_.get(), &one, sizeof(one));
  }
}

uint64_t ReadingTurn::turnsTakenByStandby() {
  tovelin::MutexLock guard(mutex_);
  return takenByStandby_;
}

}  // namespace platform::transport
