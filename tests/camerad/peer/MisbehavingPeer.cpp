/*
 * Acts out one chosen kind of bad client behaviour against a published camera stream, sending raw
 * protocol messages itself. runMisbehaviour finds the device and stream first, then hands them to
 * one mode function whose return value becomes the result. The two deaf modes start the stream
 * with startStreamRaw, take one message off its link to learn a starting id, and from then on only
 * send on that link. The other two use greeted connections and write StartStream and StopStream
 * requests directly. Results reach the test as lines printed by say.
 */
#include "MisbehavingPeer.h"

#include <CoreVideo/CoreVideo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../support/Cmio.h"
#include "../support/RawPeer.h"
#include "PeerIo.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"
#include "protocol/SocketPath.h"

namespace camerad_testing {
namespace {

namespace protocol = platform::protocol;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// Polls with a zero timeout, so the sending loops are not held up here. Waiting input is read and
// thrown away, up to 64 bytes a call; only a read that returns 0 or fails counts as closed. A
// hang-up is reported by poll even though only POLLIN was asked for, so a closed pipe still
// reaches the read.
bool stdinClosed() {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  char chunk[64];
  return ::read(STDIN_FILENO, chunk, sizeof(chunk)) <= 0;
}

// A send that never waits: a peer that stopped reading us is no reason to stop.
void sendOrDrop(int socket, const protocol::Message& message) {
  (void)protocol::sendMessage(socket, message, /*dontWait=*/true);
}

// The predicate looks at the kind alone, so callers still have to decode the payload and handle an
// empty result.
std::optional<protocol::Message> firstOfKind(int socket, protocol::MessageKind kind) {
  return receiveWanted(socket,
                       [kind](const protocol::Message& message) { return message.kind == kind; });
}

int deafViewer(CMIODeviceID device, CMIOStreamID stream, const MisbehaviourOptions& options) {
  auto client = startStreamRaw(protocol::configuredSocketPath(), device, stream);
  if (!client) {
    say("no-start");
    return 1;
  }
  // The one read from this link. The id it yields anchors all the guesses below.
  auto first = firstOfKind(client->link.get(), protocol::MessageKind::FrameDelivered);
  protocol::FrameMessage frame;
  if (!first || !protocol::decodePayload(*first, frame)) {
    say("no-frame");
    return 1;
  }
  say("ready first-delivery %llu", static_cast<unsigned long long>(frame.id));
  // Ids of every viewer come from one counter, one per viewer and frame: a
  // window around where it should be now returns this viewer's own among them.
  const auto started = Clock::now();
  // Assumes each viewer takes 30 frames a second. With two viewers ids advance by 60 a second, so
  // 5 seconds after a first id of 40 the head is 340 and ids 190 to 489 are returned.
  const double idsPerSecond = 30.0 * options.viewers;
  const int64_t window = 150;
  while (!stdinClosed()) {
    // Elapsed time is measured afresh each round instead of counting rounds, so slow sends do not
    // make the guess fall behind.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto head = static_cast<int64_t>(frame.id) + static_cast<int64_t>(seconds * idsPerSecond);
    // Ids below 1 are left out: a head of 40 gives 1 to 189, not -110 to 189.
    for (int64_t id = std::max<int64_t>(1, head - window); id < head + window; ++id) {
      sendOrDrop(client->link.get(),
                 protocol::encodeMessage(protocol::MessageKind::DeliveryReturned, 0,
                                         protocol::FrameTicket{static_cast<uint64_t>(id)}));
    }
    // In 50 ms the head moves by about 3 ids with two viewers, so windows of 300 overlap and an id
    // is tried in many rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A memfd the size of one frame of the camera, sealed as a surface is.
UniqueFd sealedFrameMemory() {
  UniqueFd fd(::memfd_create("deaf-sink-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // The size has to be set before the seals, because F_SEAL_GROW makes a later ftruncate fail. New
  // memfd pages read as zero, which gives the black picture without a write.
  if (fd && ::ftruncate(fd.get(), 1280 * 720 * 4) == 0) {
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  return fd;
}

// How many messages of a credit's size a socket of this machine takes unread.
int messagesASocketTakes() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  UniqueFd ours(ends[0]);
  // Kept open but never read: closing this end would make the sends fail at once instead of
  // filling the socket.
  UniqueFd theirs(ends[1]);
  int taken = 0;
  // A full socket ends the count, since a send that may not wait then returns something other than
  // Sent. The bound of 100000 ends it otherwise.
  while (taken < 100000 &&
         protocol::sendMessage(ours.get(),
                               protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                                       protocol::SinkCreditMessage{1}),
                               /*dontWait=*/true) == protocol::SendStatus::Sent) {
    ++taken;
  }
  return taken;
}

int deafSink(CMIODeviceID device, CMIOStreamID stream) {
  auto client = startStreamRaw(protocol::configuredSocketPath(), device, stream);
  if (!client) {
    say("no-start");
    return 1;
  }
  auto first = firstOfKind(client->link.get(), protocol::MessageKind::SinkCredit);
  protocol::SinkCreditMessage credit;
  if (!first || !protocol::decodePayload(*first, credit)) {
    say("no-credit");
    return 1;
  }
  say("ready credit %llu", static_cast<unsigned long long>(credit.consumeId));
  protocol::FrameInfo info;
  info.surface = {1280, 720, 1280 * 4, kCVPixelFormatType_32BGRA};
  info.duration = CMTimeMake(1, 30);
  // Each buffer taken is answered by its release and the next consume
  // request's credit, whose ids follow one another: just enough buffers to
  // fill the socket, and one whose request is made already. One more would
  // name a credit never given.
  const int buffers = messagesASocketTakes() / 2 + 1;
  // Counts attempts and also numbers them. If the probe took 278 messages, buffers is 140 and
  // sendId runs from 0 to 139.
  uint64_t sendId = 0;
  while (static_cast<int>(sendId) < buffers) {
    std::vector<UniqueFd> descriptors;
    // The frame memory travels with the first message only; later ones go out without a
    // descriptor.
    if (sendId == 0) descriptors.push_back(sealedFrameMemory());
    info.presentationTime = CMTimeMake(static_cast<int64_t>(sendId), 30);
    info.hostTimeNanoseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
    // With a first credit of 7, the first message names credit 7 and send 1, the next credit 8 and
    // send 2.
    sendOrDrop(client->link.get(),
               protocol::encodeMessage(
                   protocol::MessageKind::SinkBufferSent, 0,
                   protocol::SinkBufferMessage{credit.consumeId + sendId, sendId + 1, 1, info},
                   std::move(descriptors)));
    ++sendId;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This is the number of sends tried, as sendOrDrop discards their outcome.
  say("sent %llu", static_cast<unsigned long long>(sendId));
  while (!stdinClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}

int pipeline(CMIODeviceID device, CMIOStreamID stream, int pairs) {
  UniqueFd connection = greetedConnection(protocol::configuredSocketPath());
  if (!connection) return 1;
  const auto started = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    // Gives each request its own id: pair 0 uses 10 and 11, pair 1 uses 12 and 13.
    const auto id = static_cast<uint64_t>(10 + 2 * i);
    protocol::sendMessage(connection.get(),
                          protocol::encodeMessage(protocol::MessageKind::StartStream, id,
                                                  protocol::StreamRequest{device, stream}));
    protocol::sendMessage(connection.get(),
                          protocol::encodeMessage(protocol::MessageKind::StopStream, id + 1,
                                                  protocol::StreamRequest{device, stream}));
  }
  // Taken before any reply is read, so it covers the sending alone.
  const double sentMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  int replies = 0;
  // Two replies are expected for each pair. The loop also ends when receiveWanted comes back
  // empty, so a lower count in the output means replies did not arrive.
  while (replies < 2 * pairs &&
         receiveWanted(connection.get(), [](const protocol::Message& message) {
           return message.kind == protocol::MessageKind::Reply;
         })) {
    ++replies;
  }
  say("ready pairs %d sent-in-ms %.0f replies %d", pairs, sentMs, replies);
  return 0;
}

int startAndClose(CMIODeviceID device, CMIOStreamID stream, int connections) {
  int made = 0;
  for (int i = 0; i < connections; ++i) {
    // Owned by the loop body, so the connection closes at the end of each turn, right after
    // StartStream is sent and with no reply read.
    UniqueFd connection = greetedConnection(protocol::configuredSocketPath());
    if (!connection) continue;
    ++made;
    protocol::sendMessage(connection.get(),
                          protocol::encodeMessage(protocol::MessageKind::StartStream, 2,
                                                  protocol::StreamRequest{device, stream}));
  }
  say("ready connections %d made %d", connections, made);
  return 0;
}

}  // namespace

// The stream is looked up before the mode is checked, so a missing device or stream reports
// no-stream and returns 1 even for an unknown mode, which otherwise returns 2.
int runMisbehaviour(const std::string& mode, const MisbehaviourOptions& options) {
  CMIODeviceID device = findDevice(options.deviceUid);
  CMIOStreamID stream = device != 0 ? findStream(device, options.streamName) : 0;
  if (stream == 0) {
    say("no-stream");
    return 1;
  }
  if (mode == "deaf-viewer") return deafViewer(device, stream, options);
  if (mode == "deaf-sink") return deafSink(device, stream);
  if (mode == "pipeline") return pipeline(device, stream, options.count);
  if (mode == "start-close") return startAndClose(device, stream, options.count);
  say("unknown-mode");
  return 2;
}

}  // namespace camerad_testing
