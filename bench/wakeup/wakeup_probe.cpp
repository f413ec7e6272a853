// wakeup_probe: what one crossing between processes costs on this machine,
// the floor under every hop of a frame's road.
//
// A parent sends a timestamp over a SOCK_SEQPACKET pair to a child, which
// answers with how long the message took to reach it. Twice, 300 messages
// each: once to a child blocked in recv (it has slept a frame's interval,
// 33 ms, as every reader on the road has), once to a child that spins on a
// non-blocking recv. Prints one line per way, p50 and p99 in microseconds.
//
//   build/bench/bench/wakeup/wakeup_probe
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "Percentile.h"
#include "protocol/UniqueFd.h"

namespace {

using platform::UniqueFd;

constexpr int kMessages = 300;

uint64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

// The child: answers each timestamp with its age on arrival, until the end.
[[noreturn]] void answer(int requests, int answers, bool spin) {
  for (;;) {
    uint64_t sentAt = 0;
    ssize_t got = spin ? -1 : ::recv(requests, &sentAt, sizeof sentAt, 0);
    while (spin && got < 0) got = ::recv(requests, &sentAt, sizeof sentAt, MSG_DONTWAIT);
    if (got != sizeof sentAt) ::_exit(0);
    uint64_t age = nowNanoseconds() - sentAt;
    if (::send(answers, &age, sizeof age, MSG_NOSIGNAL) != sizeof age) ::_exit(1);
  }
}

bool probe(bool spin) {
  int requestPair[2], answerPair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, requestPair) != 0 ||
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, answerPair) != 0) {
    std::perror("wakeup_probe: socketpair");
    return false;
  }
  UniqueFd requests(requestPair[0]), childRequests(requestPair[1]);
  UniqueFd answers(answerPair[1]), childAnswers(answerPair[0]);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("wakeup_probe: fork");
    return false;
  }
  if (child == 0) {
    requests.reset();
    answer(childRequests.get(), childAnswers.get(), spin);
  }
  childRequests.reset();
  childAnswers.reset();

  std::vector<uint64_t> ages;
  ages.reserve(kMessages);
  // A spinning child needs no time to fall asleep; a blocked one sleeps a frame.
  auto pause = spin ? std::chrono::microseconds(200) : std::chrono::microseconds(33'333);
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_for(pause);
    uint64_t sentAt = nowNanoseconds(), age = 0;
    if (::send(requests.get(), &sentAt, sizeof sentAt, MSG_NOSIGNAL) != sizeof sentAt ||
        ::recv(answers.get(), &age, sizeof age, 0) != sizeof age) {
      std::fprintf(stderr, "wakeup_probe: the child stopped answering\n");
      break;
    }
    ages.push_back(age);
  }
  requests.reset();  // the child ends on end of file
  ::waitpid(child, nullptr, 0);
  if (ages.empty()) return false;
  std::printf("one way to a %s reader: p50 %.1f us, p99 %.1f us (%zu messages)\n",
              spin ? "spinning" : "blocked", tovelin::percentileMicroseconds(ages, 0.50),
              tovelin::percentileMicroseconds(ages, 0.99), ages.size());
  return true;
}

}  // namespace

int main() { return probe(false) && probe(true) ? 0 : 1; }
