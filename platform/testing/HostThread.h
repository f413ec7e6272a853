// The test host's own thread: runs tasks one at a time, in the order given,
// the way the system runs consume completions on a thread of its own.
//
// Thread-safety: post and runAndWait may be called from any thread but the
// host thread itself. The destructor runs what is queued, then joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform_testing {

class HostThread {
 public:
  HostThread();
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  void post(std::function<void()> task);
  // Runs `task` on the host thread and returns once it has returned.
  void runAndWait(const std::function<void()>& task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace platform_testing
