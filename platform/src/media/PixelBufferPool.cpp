/*
 * Keeps pixel buffers of one shape for reuse, so that a steady stream of frames need not allocate
 * new storage. A buffer leaves through hand(), and its last release brings it back through
 * takeBack() to an idle list ordered by return time. Both calls also weed out buffers that sat
 * idle too long, down to the pool's minimum. The CF pool object owns the core through a shared
 * pointer that its buffers share, and closes it when destroyed. State changes happen under the
 * core's mutex, while making and discarding buffers happen outside it.
 */
#include "media/PixelBufferPool.h"

#include <CoreVideo/CoreVideo.h>

#include "core/Faults.h"
#include "media/Attributes.h"

namespace platform {

// Tries reuse first and makes a buffer only if no idle one qualifies. Null has two causes:
// *wouldExceed is true when the threshold forbade a new buffer and false when making one failed.
PixelBuffer* PixelBufferPoolCore::hand(size_t threshold, bool* wouldExceed) {
  if (wouldExceed != nullptr) *wouldExceed = false;
  std::vector<PixelBuffer*> expired;
  PixelBuffer* reused = nullptr;
  bool mayMake = true;
  {
    tovelin::MutexLock lock(mutex_);
    expired = takeExpired(Clock::now());
    // The buffer released longest ago is the likeliest to be back from every client.
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // Being on the idle list is not enough: another process may still hold the surface, and
      // reusing it would overwrite a frame being read there. Such entries are skipped and stay
      // listed.
      if (it->buffer->storageIdle()) {
        reused = it->buffer;
        idle_.erase(it);
        break;
      }
    }
    if (reused == nullptr) {
      // count_ covers idle buffers as well as those handed out, and a threshold of 0 sets no
      // limit. With threshold 3 and count_ 2, one caller raises it to 3 under this lock, so a
      // concurrent second caller is refused instead of both making a buffer.
      mayMake = threshold == 0 || count_ < threshold;
      if (mayMake) ++count_;  // held for the buffer about to be made
    }
  }
  for (PixelBuffer* buffer : expired) buffer->discard();
  // The buffer was taken off the list under the lock, so no other thread can get it and it can be
  // revived without the lock.
  if (reused != nullptr) {
    reused->reuse();
    return reused;
  }
  if (!mayMake) {
    if (wouldExceed != nullptr) *wouldExceed = true;
    return nullptr;
  }
  PixelBuffer* made = make();
  if (made == nullptr) {
    // Gives back the place reserved above; otherwise each failed attempt would count against later
    // thresholds for good.
    tovelin::MutexLock lock(mutex_);
    --count_;
  }
  return made;
}

// Call with mutex_ held. Unlists the stale buffers and returns them for the caller to discard
// after unlocking. With 5 buffers counted, a minimum of 3 and 4 stale idle ones, the two oldest go
// and the loop stops at 3. A buffer whose surface is still in use elsewhere is passed over and
// stays counted.
std::vector<PixelBuffer*> PixelBufferPoolCore::takeExpired(Clock::time_point now) {
  std::vector<PixelBuffer*> expired;
  for (auto it = idle_.begin(); it != idle_.end() && count_ > minimumCount_;) {
    if (now - it->since > kMaximumIdleAge && it->buffer->storageIdle()) {
      expired.push_back(it->buffer);
      it = idle_.erase(it);
      --count_;
    } else {
      ++it;
    }
  }
  return expired;
}

PixelBuffer* PixelBufferPoolCore::make() {
  PixelBuffer* buffer = nullptr;
  if (shape_.surfaceBacked) {
    SurfaceLayout layout{shape_.width, shape_.height, shape_.bytesPerRow,
                         bytesPerElementOf(shape_.pixelFormat), shape_.pixelFormat};
    Surface* surface = Surface::create(layout);
    if (surface == nullptr) return nullptr;
    // The buffer adopts the reference from create(). Its surface is released with it rather than
    // recycled, since this pool already does the caching.
    buffer = PixelBuffer::overSurface(surface, PixelBuffer::SurfaceFate::Release);
  } else {
    buffer = PixelBuffer::overMemory(shape_.width, shape_.height, shape_.bytesPerRow,
                                     shape_.pixelFormat);
    if (buffer == nullptr) return nullptr;
  }
  // Ties the buffer to the core, so its last release comes to takeBack(). shared_from_this() needs
  // the core to be owned by a shared_ptr, which the pool's constructor sees to.
  buffer->belongTo(shared_from_this());
  return buffer;
}

bool PixelBufferPoolCore::takeBack(PixelBuffer* buffer) {
  std::vector<PixelBuffer*> expired;
  {
    tovelin::MutexLock lock(mutex_);
    // Tested under the same mutex that close() takes, so a returning buffer is either listed in
    // time for close() to discard it or refused here; none is left stranded on the list.
    if (!open_) return false;
    Clock::time_point now = Clock::now();
    idle_.push_back({buffer, now});
    expired = takeExpired(now);
  }
  for (PixelBuffer* old : expired) old->discard();
  return true;
}

// Empties the list under the lock and discards afterwards. Buffers still handed out are untouched.
void PixelBufferPoolCore::close() {
  std::vector<Idle> idle;
  {
    tovelin::MutexLock lock(mutex_);
    open_ = false;
    idle.swap(idle_);
  }
  for (const Idle& entry : idle) entry.buffer->discard();
}

namespace {

// The object behind CVPixelBufferPoolRef; its buffers share its core.
class PixelBufferPool final : public CFObject {
 public:
  static CFTypeID type() {
    static const CFTypeID id = registerCFType("CVPixelBufferPool");
    return id;
  }
  static PixelBufferPool* from(CVPixelBufferPoolRef ref) {
    return cfCast<PixelBufferPool>(ref, type());
  }
  CVPixelBufferPoolRef ref() {
    return reinterpret_cast<CVPixelBufferPoolRef>(static_cast<CFObject*>(this));
  }

  PixelBufferPool(const PixelBufferShape& shape, size_t minimumCount)
      : CFObject(type()), core_(std::make_shared<PixelBufferPoolCore>(shape, minimumCount)) {}
  ~PixelBufferPool() override { core_->close(); }

  PixelBufferPoolCore& core() { return *core_; }

 private:
  std::shared_ptr<PixelBufferPoolCore> core_;
};

// Pool buffers get their size and format from the attributes alone.
CVReturn shapeFromAttributes(CFDictionaryRef attributes, PixelBufferShape* shape) {
  IntegerAttribute width = readInteger(attributes, kCVPixelBufferWidthKey);
  IntegerAttribute height = readInteger(attributes, kCVPixelBufferHeightKey);
  IntegerAttribute format = readInteger(attributes, kCVPixelBufferPixelFormatTypeKey);
  if (!width.present() || !height.present() || !format.present()) return kCVReturnInvalidArgument;
  // Checked before the cast to OSType, which would drop the high bits and could turn an
  // out-of-range number into a valid format. Likewise a negative width would become a huge size_t.
  if (format.value < 0 || format.value > UINT32_MAX) return kCVReturnInvalidPixelFormat;
  if (width.value <= 0 || height.value <= 0) return kCVReturnInvalidSize;
  return shapePixelBuffer(static_cast<size_t>(width.value), static_cast<size_t>(height.value),
                          static_cast<OSType>(format.value), attributes, shape);
}

}  // namespace
}  // namespace platform

using platform::PixelBufferPool;

CFTypeID CVPixelBufferPoolGetTypeID() { return PixelBufferPool::type(); }

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
  if (poolOut != nullptr) *poolOut = nullptr;
  if (auto status = platform::takeFaultStatus("CVPixelBufferPoolCreate")) return *status;
  if (poolOut == nullptr) return kCVReturnInvalidArgument;
  platform::PixelBufferShape shape;
  if (CVReturn status = platform::shapeFromAttributes(pixelBufferAttributes, &shape)) {
    return status;
  }
  platform::IntegerAttribute minimum =
      platform::readInteger(poolAttributes, kCVPixelBufferPoolMinimumBufferCountKey);
  if (minimum.malformed() || minimum.value < 0) return kCVReturnInvalidArgument;

  auto* pool = new PixelBufferPool(shape, static_cast<size_t>(minimum.value));
  // Buffers made up front go straight to the idle list.
  std::vector<platform::PixelBuffer*> made;
  // Each buffer is held until all exist. Released at once, the first would be idle again and the
  // next hand() would return it, so a minimum of 3 could end with a single buffer.
  for (int64_t i = 0; i < minimum.value; ++i) {
    platform::PixelBuffer* buffer = pool->core().hand();
    if (buffer == nullptr) break;
    made.push_back(buffer);
  }
  bool complete = made.size() == static_cast<size_t>(minimum.value);
  for (platform::PixelBuffer* buffer : made) buffer->release();
  if (!complete) {
    // The buffers made so far are already back on the idle list, so destroying the pool closes the
    // core and discards them too.
    pool->release();
    return kCVReturnPoolAllocationFailed;
  }
  *poolOut = pool->ref();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef poolRef,
                                            CVPixelBufferRef* pixelBufferOut) {
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(allocator, poolRef, nullptr,
                                                             pixelBufferOut);
}

CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(CFAllocatorRef,
                                                             CVPixelBufferPoolRef poolRef,
                                                             CFDictionaryRef auxAttributes,
                                                             CVPixelBufferRef* pixelBufferOut) {
  if (pixelBufferOut != nullptr) *pixelBufferOut = nullptr;
  // The plain create function forwards here, so both entry points answer to this one fault name.
  if (auto status = platform::takeFaultStatus("CVPixelBufferPoolCreatePixelBuffer")) return *status;
  PixelBufferPool* pool = PixelBufferPool::from(poolRef);
  if (pool == nullptr || pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  platform::IntegerAttribute threshold =
      platform::readInteger(auxAttributes, kCVPixelBufferPoolAllocationThresholdKey);
  if (threshold.malformed() || threshold.value < 0) return kCVReturnInvalidArgument;
  bool wouldExceed = false;
  platform::PixelBuffer* buffer =
      pool->core().hand(static_cast<size_t>(threshold.value), &wouldExceed);
  if (wouldExceed) return kCVReturnWouldExceedAllocationThreshold;
  if (buffer == nullptr) return kCVReturnPoolAllocationFailed;
  *pixelBufferOut = buffer->ref();
  return kCVReturnSuccess;
}

CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef poolRef) {
  if (PixelBufferPool* pool = PixelBufferPool::from(poolRef)) pool->retain();
  return poolRef;
}

// The last release destroys the pool object and thereby closes the core; buffers still held by
// clients remain valid.
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef poolRef) {
  if (PixelBufferPool* pool = PixelBufferPool::from(poolRef)) pool->release();
}
