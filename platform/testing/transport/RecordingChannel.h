// A stand-in for a channel to another process, for the tests of the tables
// and the fan-out that send on one: it records what was sent, one line per
// message ("frame 3 +fd", "forget 3", "ask 3"), keeps each frame's message,
// and can be made to end, to be full, or to let a test act while a send is
// on its way.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"
#include "transport/ChannelIds.h"
#include "transport/MessageChannel.h"

namespace transport_testing {

using Lines = std::vector<std::string>;

inline constexpr platform::protocol::SurfaceShape kSurfaceShape{16, 8, 64, FourCC("BGRA")};

// A surface of kSurfaceShape.
inline media_testing::Owned<IOSurfaceRef> makeSurface() {
  auto properties =
      media_testing::integers({{kIOSurfaceWidth, int64_t(kSurfaceShape.width)},
                               {kIOSurfaceHeight, int64_t(kSurfaceShape.height)},
                               {kIOSurfaceBytesPerElement, 4},
                               {kIOSurfacePixelFormat, int64_t(kSurfaceShape.pixelFormat)}});
  return media_testing::own(IOSurfaceCreate(properties.get()));
}

class RecordingChannel final : public platform::transport::MessageChannel {
 public:
  using Message = platform::protocol::Message;
  using FrameMessage = platform::protocol::FrameMessage;

  uint64_t channelId() const override { return id_; }
  bool send(const Message& message) override {
    std::function<void()> during;
    {
      std::lock_guard guard(mutex_);
      during.swap(duringNextSend_);
    }
    if (during) during();
    std::lock_guard guard(mutex_);
    if (ended_) return false;
    record(message);
    return true;
  }
  bool sendWithoutWaiting(const Message& message, bool* wouldBlock) override {
    std::lock_guard guard(mutex_);
    *wouldBlock = full_;
    if (full_ || ended_) return false;
    record(message);
    return true;
  }
  void misbehaved(const char* what) override {
    std::lock_guard guard(mutex_);
    misbehaviours_.emplace_back(what);
  }

  // Runs inside the next send, before it goes: what another thread may do
  // while a message is on its way.
  void duringNextSend(std::function<void()> action) {
    std::lock_guard guard(mutex_);
    duringNextSend_ = std::move(action);
  }
  void setEnded(bool ended) {
    std::lock_guard guard(mutex_);
    ended_ = ended;
  }
  void setFull(bool full) {
    std::lock_guard guard(mutex_);
    full_ = full;
  }
  Lines lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  void clearLines() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  std::vector<std::string> misbehaviours() {
    std::lock_guard guard(mutex_);
    return misbehaviours_;
  }
  // Every frame sent (FrameDelivered, or SinkBufferSent with its send id as
  // the frame's id), in order.
  std::vector<FrameMessage> frames() {
    std::lock_guard guard(mutex_);
    return frames_;
  }
  // The ids of the frames sent since the last call.
  std::vector<uint64_t> takeFrameIds() {
    std::lock_guard guard(mutex_);
    std::vector<uint64_t> ids;
    for (; taken_ < frames_.size(); ++taken_) ids.push_back(frames_[taken_].id);
    return ids;
  }
  uint64_t lastFrameId() {
    std::lock_guard guard(mutex_);
    return frames_.empty() ? 0 : frames_.back().id;
  }

 private:
  void record(const Message& message) {
    using platform::protocol::MessageKind;
    std::string fd = message.descriptors.empty() ? "" : " +fd";
    FrameMessage frame;
    platform::protocol::SinkBufferMessage buffer;
    platform::protocol::SurfaceTicket ticket;
    bool isFrame = message.kind == MessageKind::FrameDelivered && decodePayload(message, frame);
    if (message.kind == MessageKind::SinkBufferSent && decodePayload(message, buffer)) {
      frame = FrameMessage{0, buffer.sendId, buffer.surfaceId, buffer.frame};
      isFrame = true;
    }
    if (isFrame) {
      lines_.push_back("frame " + std::to_string(frame.surfaceId) + fd);
      frames_.push_back(frame);
    } else if (message.kind == MessageKind::SurfaceForgotten && decodePayload(message, ticket)) {
      lines_.push_back("forget " + std::to_string(ticket.surfaceId));
    } else if (message.kind == MessageKind::SurfaceForgetAsked && decodePayload(message, ticket)) {
      lines_.push_back("ask " + std::to_string(ticket.surfaceId));
    } else {
      lines_.push_back("other");
    }
  }

  const uint64_t id_ = platform::transport::newChannelId();
  std::mutex mutex_;
  Lines lines_;
  std::vector<std::string> misbehaviours_;
  std::vector<FrameMessage> frames_;
  size_t taken_ = 0;
  std::function<void()> duringNextSend_;
  bool ended_ = false;
  bool full_ = false;
};

}  // namespace transport_testing
