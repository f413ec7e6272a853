// The extension's sessions of sink streams: each client that started a sink
// stream sends its buffers on a link of its own (see DirectLink.h), whose
// end the start brought; camerad never sees the buffers.
//
// A consume request for a client gives that client a credit on its link
// (SinkCredit, naming the request); the client's buffer names the credit it
// was sent against and completes exactly that request, on the completion
// queue, wrapped around the received read-only surface, with the stream's
// next sequence number (from 1, per published stream). Once the extension is
// done with a buffer (its last wrapper went), SendReleased goes back on the
// link. A buffer without a credit, a surface id never given, or anything
// malformed closes that link, never the connection to camerad.
//
// A session ends when the client stops the stream, goes away or hangs up the
// link, or camerad goes away: its consume requests fail at once; the link
// stays open until every buffer the extension still holds went back, so
// that the client does not reuse a surface the extension still reads.
//
// Threads: open() runs on the control queue, a link's messages on its
// reader, completions on the completion queue (or on the reader that
// received the buffer, when that queue is idle), the rest on any thread.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <dispatch/dispatch.h>

#include <map>
#include <memory>

#include "TovelinThreadSafety.h"
#include "cmio_extension/LinkSessionKey.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace platform::cmio {

class SinkSessions {
 public:
  struct Session;

  SinkSessions();
  SinkSessions(const SinkSessions&) = delete;
  SinkSessions& operator=(const SinkSessions&) = delete;

  // The session of a client's start, on the link end the start brought; it
  // replaces (and ends) one of the same key. Null when the link cannot be read.
  std::shared_ptr<Session> open(const LinkSessionKey& key, UniqueFd linkEnd);
  void end(const std::shared_ptr<Session>& session);
  // Ends the sessions the filter picks.
  void endSessions(const LinkSessionFilter& ends);

  // A consume request for the client of `key`: fails at once when it has no
  // session, else waits for the client's buffer.
  void consume(const LinkSessionKey& key, CMIOExtensionConsumeCompletion completion);
  // Fails a consume request on the completion queue.
  void fail(CMIOExtensionConsumeCompletion completion, const char* why);

  // The sink streams' counts (buffers completed and unusable, per stream) and
  // the descriptors received, for a LinkCountsReply.
  void countInto(protocol::LinkCountsReply& reply);
  // The connection to camerad ended: the streams' counts start again.
  void clearCounts();

 private:
  // A sink stream's buffers that came by link: completed, and unusable.
  struct Counts {
    uint64_t buffers = 0;
    uint64_t dropped = 0;
  };

  std::shared_ptr<Session> find(const LinkSessionKey& key);
  // On the session's link's reader.
  void onBuffer(const std::shared_ptr<Session>& session, protocol::Message&& message);

  dispatch_queue_t completionQueue_;

  tovelin::Mutex mutex_;
  uint64_t lastConsumeId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t descriptorsReceived_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::map<LinkSessionKey, std::shared_ptr<Session>> sessions_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint32_t, Counts> counts_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio
