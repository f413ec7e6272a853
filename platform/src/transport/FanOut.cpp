#include "transport/FanOut.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "RecyclingAllocator.h"
#include "transport/SentSurfaces.h"

namespace platform::transport {
namespace {

// Process-wide, so that no two fan-outs give the same id: a viewer's handle
// passed to the wrong fan-out finds no books there, and a delivery id names
// one delivery however many fan-outs the process has.
constinit std::atomic<uint64_t> lastViewerId{0};
constinit std::atomic<uint64_t> lastDeliveryId{0};

}  // namespace

class FanOut::Viewer {
 public:
  Viewer(uint64_t id, uint32_t streamId, MessageChannel& link)
      : id(id), streamId(streamId), table_(std::make_unique<SentSurfaces>(link)) {}

  const uint64_t id;
  const uint32_t streamId;

  bool sendFrame(IOSurfaceRef surface, uint64_t deliveryId, const protocol::FrameInfo& info,
                 uint32_t* descriptorsSent) {
    tovelin::MutexLock guard(mutex_);
    if (!takesFrames_ || !table_) return false;
    return table_->send(surface, [&](uint64_t surfaceId, std::vector<UniqueFd> descriptors) {
      *descriptorsSent = static_cast<uint32_t>(descriptors.size());
      return protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0,
                                     protocol::FrameMessage{streamId, deliveryId, surfaceId, info},
                                     std::move(descriptors));
    });
  }

  void stopFrames() {
    tovelin::MutexLock guard(mutex_);
    takesFrames_ = false;
  }

  // Waits for a frame being sent to the viewer; the caller destroys the
  // table once no lock is held.
  std::unique_ptr<SentSurfaces> takeTable() {
    tovelin::MutexLock guard(mutex_);
    takesFrames_ = false;
    return std::move(table_);
  }

  void forgetAsked(uint64_t surfaceId) {
    tovelin::MutexLock guard(mutex_);
    if (table_) table_->forgetAsked(surfaceId);
  }

  void flushPending() {
    tovelin::MutexLock guard(mutex_);
    if (table_) table_->flushPending();
  }

 private:
  tovelin::Mutex mutex_;
  bool takesFrames_ TOVELIN_GUARDED_BY(mutex_) = true;
  // Null once the link ended: the channel may go soon after.
  std::unique_ptr<SentSurfaces> table_ TOVELIN_GUARDED_BY(mutex_);
};

// Surfaces whose last delivery was settled, given back when it goes out of
// scope. Declared before the lock it is filled under, so it outlives it.
class FanOut::GiveBack {
 public:
  GiveBack() = default;
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    for (size_t i = 0; i < count_; ++i) {
      IOSurfaceDecrementUseCount(surfaces_[i]);
      CFRelease(surfaces_[i]);
    }
  }
  // No more than one surface per frame slot can come due at once.
  void add(IOSurfaceRef surface) { surfaces_[count_++] = surface; }

 private:
  std::array<IOSurfaceRef, kFrameSlots> surfaces_{};
  size_t count_ = 0;
};

FanOut::FanOut() = default;

FanOut::~FanOut() {
  GiveBack giveBack;
  std::vector<std::shared_ptr<Viewer>> viewers;
  {
    tovelin::MutexLock guard(mutex_);
    for (auto& [id, book] : books_) viewers.push_back(std::move(book.viewer));
    books_.clear();
    for (Frame& frame : frames_) {
      if (frame.surface != nullptr) giveBack.add(frame.surface);
      frame = Frame{};
    }
    framesHeld_ = 0;
  }
  for (const auto& viewer : viewers) viewer->takeTable();
}

std::shared_ptr<FanOut::Viewer> FanOut::addViewer(uint32_t streamId, MessageChannel& link) {
  uint64_t id = lastViewerId.fetch_add(1, std::memory_order_relaxed) + 1;
  auto viewer = std::make_shared<Viewer>(id, streamId, link);
  Book book{viewer, {}, 0, false, false};
  // Reserved once: a viewer's books never grow past it, so a frame does not
  // go to the heap for them.
  book.held.reserve(kMaxFramesHeldPerViewer);
  tovelin::MutexLock guard(mutex_);
  books_.emplace(id, std::move(book));
  streams_[streamId].viewers.push_back(id);
  return viewer;
}

FanOut::Book* FanOut::book(const Viewer& viewer) {
  auto found = books_.find(viewer.id);
  return found == books_.end() ? nullptr : &found->second;
}

void FanOut::forgetIfDone(uint64_t viewerId, const Book& book) {
  if (book.removed && book.linkEnded) books_.erase(viewerId);
}

void FanOut::removeViewer(Viewer& viewer) {
  {
    tovelin::MutexLock guard(mutex_);
    Book* found = book(viewer);
    if (found == nullptr || found->removed) return;
    found->removed = true;
    std::erase(streams_[viewer.streamId].viewers, viewer.id);
    forgetIfDone(viewer.id, *found);
  }
  // A frame on its way to the viewer already has its lock: this waits for it.
  viewer.stopFrames();
}

void FanOut::viewerLinkEnded(Viewer& viewer) {
  GiveBack giveBack;
  {
    tovelin::MutexLock guard(mutex_);
    Book* found = book(viewer);
    if (found == nullptr || found->linkEnded) return;
    found->linkEnded = true;
    std::erase(streams_[viewer.streamId].viewers, viewer.id);
    for (const Held& held : found->held) settle(held.frame, giveBack);
    found->held.clear();
    forgetIfDone(viewer.id, *found);
  }
  viewer.takeTable();
}

void FanOut::settle(size_t slot, GiveBack& giveBack) {
  Frame& frame = frames_[slot];
  if (--frame.outstanding > 0) return;
  giveBack.add(frame.surface);
  frame = Frame{};
  --framesHeld_;
}

bool FanOut::settleDelivery(Book& book, uint64_t deliveryId, GiveBack& giveBack) {
  auto found = std::find_if(book.held.begin(), book.held.end(), [deliveryId](const Held& held) {
    return held.deliveryId == deliveryId;
  });
  if (found == book.held.end()) return false;
  size_t slot = found->frame;
  book.held.erase(found);
  settle(slot, giveBack);
  return true;
}

void FanOut::dropForAll(Stream& stream) {
  for (uint64_t id : stream.viewers) {
    ++books_.at(id).framesDropped;
    ++stream.counts.framesDropped;
  }
}

size_t FanOut::send(uint32_t streamId, IOSurfaceRef surface, const protocol::FrameInfo& info) {
  struct Out {
    std::shared_ptr<Viewer> viewer;
    uint64_t deliveryId = 0;
    bool sent = false;
    uint32_t descriptors = 0;
  };
  static_assert(sizeof(Out) * 8 <= 256);
  // Recycled blocks: up to 8 viewers, a frame's list of deliveries does not
  // go to the heap.
  std::vector<Out, tovelin::RecyclingAllocator<Out, 256>> out;
  size_t slot = 0;
  {
    tovelin::MutexLock guard(mutex_);
    Stream& stream = streams_[streamId];
    ++stream.counts.framesSent;
    if (stream.viewers.empty()) return 0;
    auto freeSlot = std::find_if(frames_.begin(), frames_.end(),
                                 [](const Frame& frame) { return frame.surface == nullptr; });
    if (surface == nullptr || freeSlot == frames_.end()) {
      dropForAll(stream);
      return 0;
    }
    slot = static_cast<size_t>(freeSlot - frames_.begin());
    const bool fromReserve = kFrameSlots - framesHeld_ <= kReservedFrameSlots;
    // From the reserve, only a viewer that holds no frame takes one.
    const size_t mayHold = fromReserve ? 0 : kMaxFramesHeldPerViewer - 1;
    out.reserve(stream.viewers.size());
    for (uint64_t id : stream.viewers) {
      Book& book = books_.at(id);
      if (book.held.size() > mayHold) {
        ++book.framesDropped;
        ++stream.counts.framesDropped;
        continue;
      }
      // On the books before it is sent: its return may come before send() is done.
      uint64_t deliveryId = lastDeliveryId.fetch_add(1, std::memory_order_relaxed) + 1;
      book.held.push_back({deliveryId, slot});
      out.push_back({book.viewer, deliveryId});
    }
    if (out.empty()) return 0;
    // Incrementing runs nothing else, so it may happen under the lock.
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    frames_[slot] = Frame{surface, static_cast<uint32_t>(out.size())};
    ++framesHeld_;
  }

  for (Out& delivery : out) {
    delivery.sent =
        delivery.viewer->sendFrame(surface, delivery.deliveryId, info, &delivery.descriptors);
  }

  GiveBack giveBack;
  size_t taken = 0;
  tovelin::MutexLock guard(mutex_);
  StreamCounts& counts = streams_[streamId].counts;
  for (const Out& delivery : out) {
    if (delivery.sent) {
      ++taken;
      ++counts.framesDelivered;
      counts.descriptorsSent += delivery.descriptors;
      continue;
    }
    ++counts.framesDropped;
    // A viewer forgotten meanwhile had the delivery settled when its link ended.
    if (Book* found = book(*delivery.viewer)) {
      ++found->framesDropped;
      settleDelivery(*found, delivery.deliveryId, giveBack);
    }
  }
  return taken;
}

void FanOut::deliveryReturned(Viewer& viewer, uint64_t deliveryId) {
  {
    GiveBack giveBack;
    tovelin::MutexLock guard(mutex_);
    if (Book* found = book(viewer)) settleDelivery(*found, deliveryId, giveBack);
  }
  viewer.flushPending();
}

void FanOut::forgetAsked(Viewer& viewer, uint64_t surfaceId) { viewer.forgetAsked(surfaceId); }

FanOut::StreamCounts FanOut::streamCounts(uint32_t streamId) const {
  tovelin::MutexLock guard(mutex_);
  auto found = streams_.find(streamId);
  return found == streams_.end() ? StreamCounts{} : found->second.counts;
}

FanOut::ViewerCounts FanOut::viewerCounts(const Viewer& viewer) const {
  tovelin::MutexLock guard(mutex_);
  auto found = books_.find(viewer.id);
  if (found == books_.end()) return {};
  return {found->second.held.size(), found->second.framesDropped};
}

size_t FanOut::framesHeld() const {
  tovelin::MutexLock guard(mutex_);
  return framesHeld_;
}

}  // namespace platform::transport
