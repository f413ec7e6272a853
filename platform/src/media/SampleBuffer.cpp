// Ready sample buffers: one image buffer, its format description and one
// timing entry. Immutable once made, so any thread may read one; released
// objects are kept for the next frame so that making a sample buffer per
// frame allocates nothing.
#include <CoreMedia/CoreMedia.h>

#include <utility>

#include "core/CFRuntime.h"
#include "core/Faults.h"
#include "core/Immortal.h"
#include "media/FormatDescription.h"
#include "media/FreeList.h"
#include "media/PixelBuffer.h"

namespace {

using platform::FormatDescription;
using platform::PixelBuffer;

// Returned for any sample index but 0, negative ones included.
constexpr OSStatus kSampleIndexOutOfRange = -12733;

// Holds one reference each to its image and description from make() until its last release. While
// parked in the idle list both pointers are null.
class SampleBuffer final : public platform::CFObject {
 public:
  static CFTypeID type() {
    static const CFTypeID id = platform::registerCFType("CMSampleBuffer");
    return id;
  }
  static SampleBuffer* from(CMSampleBufferRef ref) {
    return platform::cfCast<SampleBuffer>(ref, type());
  }
  CMSampleBufferRef ref() {
    return reinterpret_cast<CMSampleBufferRef>(static_cast<platform::CFObject*>(this));
  }

  // Retains both objects.
  static SampleBuffer* make(PixelBuffer* image, const FormatDescription* description,
                            const CMSampleTimingInfo& timing);

  PixelBuffer* image() const { return image_; }
  const FormatDescription* description() const { return description_; }
  const CMSampleTimingInfo& timing() const { return timing_; }

 protected:
  // Replaces plain deletion: the object is parked for make() to reuse, or deleted when the list is
  // full.
  void lastReferenceReleased() const override;

 private:
  SampleBuffer() : CFObject(type()) {}
  ~SampleBuffer() override = default;

  PixelBuffer* image_ = nullptr;
  const FormatDescription* description_ = nullptr;
  CMSampleTimingInfo timing_{};
};

// Holds at most 32 parked objects, shared by all threads; when 32 are idle, the next one released
// is deleted.
platform::FreeList<SampleBuffer, 32>& idleSampleBuffers() {
  static platform::Immortal<platform::FreeList<SampleBuffer, 32>> list;
  return *list;
}

// Both arguments must be non-null; the caller has checked them. The result carries one reference,
// which goes to the client.
SampleBuffer* SampleBuffer::make(PixelBuffer* image, const FormatDescription* description,
                                 const CMSampleTimingInfo& timing) {
  SampleBuffer* sample = idleSampleBuffers().pop();
  if (sample != nullptr) {
    // A popped object has already had its last reference released, so it must be brought back to
    // life before use. A newly constructed one needs no such step.
    sample->revive();
  } else {
    sample = new SampleBuffer();
  }
  image->retain();
  description->retain();
  // All three fields are overwritten, which matters for a reused object: its timing still holds
  // the previous frame's values.
  sample->image_ = image;
  sample->description_ = description;
  sample->timing_ = timing;
  return sample;
}

void SampleBuffer::lastReferenceReleased() const {
  auto* self = const_cast<SampleBuffer*>(this);
  // The parts move into locals before the push, because once the object is parked another thread
  // may pop it and fill these fields for a new frame. Reading them afterwards could release that
  // frame's image, so nothing below the push touches the object.
  PixelBuffer* image = std::exchange(self->image_, nullptr);
  const FormatDescription* description = std::exchange(self->description_, nullptr);
  // Parked before its parts go, so that a release that reenters (a received
  // buffer's final-release hook making the next frame) can already reuse it.
  if (!idleSampleBuffers().push(self)) delete self;
  image->release();
  description->release();
}

}  // namespace

CFTypeID CMSampleBufferGetTypeID() { return SampleBuffer::type(); }

// The new sample takes its own references, so the caller may release the image and description
// right after this returns.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef formatDescription,
                                                  const CMSampleTimingInfo* sampleTiming,
                                                  CMSampleBufferRef* sampleBufferOut) {
  if (sampleBufferOut != nullptr) *sampleBufferOut = nullptr;
  if (auto status = platform::takeFaultStatus("CMSampleBufferCreateReadyWithImageBuffer")) {
    return *status;
  }
  // A null argument is reported as a missing parameter, while an object of the wrong type gets the
  // format error below.
  if (imageBuffer == nullptr || formatDescription == nullptr || sampleTiming == nullptr ||
      sampleBufferOut == nullptr) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  PixelBuffer* image = PixelBuffer::from(imageBuffer);
  const FormatDescription* description = FormatDescription::from(formatDescription);
  // Ensures that a sample's description agrees with its image. A 1280x720 description with a
  // 1920x1080 buffer is refused.
  if (image == nullptr || description == nullptr ||
      !description->matches(image->pixelFormat(), image->width(), image->height())) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  *sampleBufferOut = SampleBuffer::make(image, description, *sampleTiming)->ref();
  return noErr;
}

// The returned image is not retained: it is borrowed from the sample, and a caller that needs it
// beyond the sample's life must retain it. The format description getter works the same way.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef ref) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  return sample == nullptr ? nullptr : sample->image()->ref();
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef ref) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  return sample == nullptr ? nullptr : sample->description()->ref();
}

// An invalid time, not zero, marks a bad ref, since zero is a legitimate timestamp. The duration
// and decode time getters follow suit.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef ref) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  return sample == nullptr ? kCMTimeInvalid : sample->timing().presentationTimeStamp;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef ref) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  return sample == nullptr ? kCMTimeInvalid : sample->timing().duration;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef ref) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  return sample == nullptr ? kCMTimeInvalid : sample->timing().decodeTimeStamp;
}

OSStatus CMSampleBufferGetSampleTimingInfo(CMSampleBufferRef ref, CFIndex sampleIndex,
                                           CMSampleTimingInfo* timingInfoOut) {
  SampleBuffer* sample = SampleBuffer::from(ref);
  if (sample == nullptr || timingInfoOut == nullptr) {
    return kCMSampleBufferError_RequiredParameterMissing;
  }
  // Tested after the pointers, so a null output is reported first whatever the index. On failure
  // the output is left unwritten.
  if (sampleIndex != 0) return kSampleIndexOutOfRange;
  *timingInfoOut = sample->timing();
  return noErr;
}

// Samples are created only with their image in place, so being a sample buffer at all is enough to
// be ready.
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef ref) {
  return SampleBuffer::from(ref) != nullptr;
}
