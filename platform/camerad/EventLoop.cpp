/*
 * Waits in epoll for ready descriptors, runs the handler stored for each, then the timers that
 * have come due, turn after turn until stopped. Timers sit in two maps that must change together:
 * one by id holds the due time and callback, the other, ordered by due time, gives the timeout of
 * the next wait. Signals are read from a descriptor of their own, so they reach their handler by
 * the same path as socket events.
 */
#include "EventLoop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>

namespace camerad {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() = default;

bool EventLoop::watch(int fd, uint32_t events, Handler handler) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // The handler is stored only once epoll has accepted the fd, so a failed watch leaves no entry
  // behind.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
  handlers_[fd] = std::make_shared<Handler>(std::move(handler));
  return true;
}

bool EventLoop::modify(int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) {
  if (handlers_.erase(fd) > 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::addTimer(Clock::duration delay, std::function<void()> callback) {
  // Ids count up from 1 and are not handed out again, so cancelling a timer that has already run
  // finds nothing.
  TimerId id = nextTimer_++;
  Clock::time_point due = Clock::now() + delay;
  timers_.emplace(id, std::make_pair(due, std::move(callback)));
  timerOrder_.emplace(due, id);
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  // Several timers may share one due time, so the entry to erase is picked by id among the equal
  // times.
  auto [first, last] = timerOrder_.equal_range(found->second.first);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      timerOrder_.erase(it);
      break;
    }
  }
  timers_.erase(found);
}

bool EventLoop::handleSignals(std::function<void(int signal)> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  // Blocking comes first: an unblocked SIGTERM would take its default action and end the process
  // instead of waiting in the signalfd.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals_) return false;
  int fd = signals_.get();
  return watch(fd, EPOLLIN, [fd, handler = std::move(handler)](uint32_t) {
    signalfd_siginfo info;
    // Reads until the non-blocking descriptor is empty. Pending signals of one number merge, so a
    // single SIGCHLD may stand for several ended children.
    while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      handler(static_cast<int>(info.ssi_signo));
    }
  });
}

// Collects what is due first, then runs it, so a callback may add or cancel timers.
void EventLoop::runDueTimers() {
  Clock::time_point now = Clock::now();
  std::vector<TimerId> due;
  for (auto it = timerOrder_.begin(); it != timerOrder_.end() && it->first <= now; ++it) {
    due.push_back(it->second);
  }
  for (TimerId id : due) {
    auto found = timers_.find(id);
    if (found == timers_.end()) continue;  // cancelled by an earlier callback
    // The callback is moved out and its timer removed before the call, so it may cancel its own id
    // or add timers without destroying the function that is running.
    std::function<void()> callback = std::move(found->second.second);
    cancelTimer(id);
    callback();
  }
}

int EventLoop::nextTimeoutMilliseconds() const {
  // With no timers, -1 lets epoll_wait block without limit. An overdue timer gives 0, and 1.2 ms
  // left gives 2.
  if (timerOrder_.empty()) return -1;
  auto wait = timerOrder_.begin()->first - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Round up, so a timer is never woken for early.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void EventLoop::run() {
  running_ = true;
  epoll_event events[64];
  while (running_) {
    int count = ::epoll_wait(epoll_.get(), events, 64, nextTimeoutMilliseconds());
    if (count < 0) {
      if (errno == EINTR) continue;
      std::perror("camerad: epoll_wait");
      break;
    }
    // A handler that calls stop() ends this pass at once; the remaining events are skipped, but
    // the due timers below still run once more.
    for (int i = 0; i < count && running_; ++i) {
      auto found = handlers_.find(events[i].data.fd);
      if (found == handlers_.end()) continue;  // unwatched earlier in this turn
      std::shared_ptr<Handler> handler = found->second;
      (*handler)(events[i].events);
    }
    runDueTimers();
  }
}

}  // namespace camerad
