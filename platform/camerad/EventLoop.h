// camerad's one event loop: epoll over sockets and a signalfd, plus timers.
//
// Thread: everything here runs on the daemon's one thread; nothing is
// thread-safe and nothing needs to be.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "protocol/UniqueFd.h"

namespace camerad {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool valid() const { return epoll_.valid(); }

  // Calls `handler` with the epoll event bits whenever `fd` is ready. The fd
  // stays owned by the caller, who unwatches it before closing it.
  bool watch(int fd, uint32_t events, Handler handler);
  bool modify(int fd, uint32_t events);
  void unwatch(int fd);

  // Runs `callback` once, `delay` from now (after the handlers of that turn).
  TimerId addTimer(Clock::duration delay, std::function<void()> callback);
  void cancelTimer(TimerId id);

  // Blocks SIGTERM, SIGINT and SIGCHLD and delivers them to `handler` as
  // events of the loop (signal number, in the loop's thread).
  bool handleSignals(std::function<void(int signal)> handler);

  // Runs until stop().
  void run();
  void stop() { running_ = false; }

 private:
  void runDueTimers();
  int nextTimeoutMilliseconds() const;

  platform::UniqueFd epoll_;
  platform::UniqueFd signals_;
  // Shared so that a handler may unwatch itself (or another fd) while it runs.
  std::map<int, std::shared_ptr<Handler>> handlers_;
  std::multimap<Clock::time_point, TimerId> timerOrder_;
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId nextTimer_ = 1;
  bool running_ = false;
};

}  // namespace camerad
