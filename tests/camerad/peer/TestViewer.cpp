/*
 * Plays a stream as an ordinary viewer and prints a checksum and surface identity for each frame.
 * The framework's queue callback only signals an eventfd; the main thread polls that together with
 * stdin, so frames and commands are handled on one thread. Frames are released at once or, with
 * the hold option, kept until a "release" command.
 */
#include "TestViewer.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "../support/Cmio.h"
#include "../support/Frames.h"
#include "PeerIo.h"

namespace camerad_testing {
namespace {

// Must be set before queueAltered is registered, since the callback writes to it without a check.
int gWakeup = -1;

void queueAltered(CMIOStreamID, void*, void*) {
  uint64_t one = 1;
  (void)::write(gWakeup, &one, sizeof(one));
}

}  // namespace

int runViewer(const ViewerOptions& options) {
  gWakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CMIODeviceID device = findDevice(options.deviceUid);
  CMIOStreamID stream = device != 0 ? findStream(device, options.streamName) : 0;
  if (stream == 0) {
    say("no-stream");
    return 1;
  }
  CMSimpleQueueRef queue = nullptr;
  OSStatus status = CMIOStreamCopyBufferQueue(stream, queueAltered, nullptr, &queue);
  if (status != 0) {
    say("queue-failed %d", status);
    return 1;
  }
  say("started %d", CMIODeviceStartStream(device, stream));

  std::vector<CMSampleBufferRef> held;
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gWakeup, POLLIN, 0}};
    // An interrupted poll is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)::read(gWakeup, &count, sizeof(count));
      // An eventfd adds its signals together, so three frames may cause one wakeup. The queue is
      // emptied each time, or frames would wait for the next signal.
      while (const void* element = CMSimpleQueueDequeue(queue)) {
        auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
        say("frame %016llx %llu", static_cast<unsigned long long>(sampleChecksum(sample)),
            static_cast<unsigned long long>(sampleSurfaceIdentity(sample)));
        // Each dequeued sample carries a reference that this side must release, now or on
        // "release".
        if (options.hold) {
          held.push_back(sample);
        } else {
          CFRelease(sample);
        }
      }
    }
    // POLLHUP is included so that a closed stdin reaches the read, which returns 0 and ends the
    // loop.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char chunk[256];
      ssize_t length = ::read(STDIN_FILENO, chunk, sizeof(chunk));
      if (length <= 0) break;
      // A read may end inside a command: "rel" stays in pending until "ease\n" completes it.
      pending.append(chunk, static_cast<size_t>(length));
      bool done = false;
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (command == "release") {
          for (CMSampleBufferRef sample : held) CFRelease(sample);
          say("released %zu", held.size());
          held.clear();
        } else if (command == "surfaces") {
          say("surfaces %zu", platform_testing::receivedSurfaceCount());
        } else if (command == "forget") {
          say("asked %zu", platform_testing::askToForgetReceivedSurfaces());
        } else if (command == "stop") {
          say("stopped %d", CMIODeviceStopStream(device, stream));
        } else if (command == "exit") {
          done = true;
        }
      }
      // Checked after the whole chunk, so commands that follow "exit" in the same read are still
      // carried out.
      if (done) break;
    }
  }
  // Asks again with a null callback in place of queueAltered before the queue is let go. A queue
  // returned by this call is a reference of its own and is released separately.
  CMSimpleQueueRef ended = nullptr;
  if (CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &ended) == 0 && ended != nullptr) {
    CFRelease(ended);
  }
  CFRelease(queue);
  ::_exit(0);
}

}  // namespace camerad_testing
