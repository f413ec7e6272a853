/*
 * Wraps the system's C and framework calls in small functions that take and return CFRef,
 * shared_ptr, strings and plain integers. What a Create call returns is adopted into a CFRef or
 * written through its out() slot, so that one reference is released when the CFRef goes. Failures
 * come back as the platform reports them, as a status, a null or a false, and the caller decides
 * what is fatal. For video, a pool and its threshold give a pixel buffer, which is locked, filled,
 * unlocked and then joined with a format description and timing into a sample buffer for a stream.
 */
#include "ExtensionPlatform.h"

#include <libSystem/libSystem.h>
#include <mach/mach_time.h>

namespace tovelin::extension {

// CFRelease and CFRetain crash on a null reference, so callers test first, as CFRef does before it
// copies, retains or resets.
void releaseObject(const void* object) { CFRelease(object); }
void retainObject(const void* object) { CFRetain(object); }

// ---- Foundation ----

std::shared_ptr<NSUUID> makeUUID(std::string_view text) { return NSUUID::initWithUUIDString(text); }

// The text is stored under the localized description key, so errorLocalizedDescription reads the
// same text back.
NSErrorPtr makeError(const std::string& domain, NSInteger code, const std::string& description) {
  return NSError::errorWithDomain(domain, code, {{NSLocalizedDescriptionKey, description}});
}

// A null error gives a fixed text, so a call that failed without filling in its error can still be
// put in a message.
std::string errorDescription(const NSErrorPtr& error) {
  return error ? error->description()->str() : std::string("(no error)");
}

std::string errorLocalizedDescription(const NSErrorPtr& error) {
  return error ? error->localizedDescription()->str() : std::string("(no error)");
}

// ---- Dispatch ----

dispatch_queue_t makeUserInteractiveSerialQueue(const char* label) {
  // Each attribute call returns a new value built on the one passed in, so the second call must
  // receive the first one's result or the autorelease setting is lost.
  dispatch_queue_attr_t attributes = dispatch_queue_attr_make_with_autorelease_frequency(
      DISPATCH_QUEUE_SERIAL, DISPATCH_AUTORELEASE_FREQUENCY_INHERIT);
  // Relative priority 0 is the highest within the class; only negative offsets are allowed.
  attributes = dispatch_queue_attr_make_with_qos_class(attributes, QOS_CLASS_USER_INTERACTIVE, 0);
  return dispatch_queue_create_with_target(label, attributes, nullptr);
}

// Returns only after the block has run, so a block may capture locals by reference and use
// borrowed pointers. Called from a block already on the same serial queue, it deadlocks.
void runSync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  dispatch_sync(queue, block);
}

// Returns before the block has run, so the block must own everything it uses.
void runAsync(const dispatch_queue_t& queue, dispatch_block_t block) {
  dispatch_async(queue, std::move(block));
}

dispatch_source_t makeRepeatingTimer(const dispatch_queue_t& queue, uint64_t intervalNanoseconds,
                                     uint64_t leewayNanoseconds) {
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  // A failed creation comes back as null, and the caller must test for it before setting a handler
  // or resuming.
  if (timer) {
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), intervalNanoseconds,
                              leewayNanoseconds);
  }
  return timer;
}

void setTimerHandler(const dispatch_source_t& timer, dispatch_block_t handler) {
  dispatch_source_set_event_handler(timer, std::move(handler));
}

// A new source starts with one suspension and this call balances it. Resuming a timer that is not
// suspended crashes, so it is called once for each timer.
void resumeTimer(const dispatch_source_t& timer) { dispatch_resume(timer); }

// Cancelling stops further ticks but does not interrupt or wait for a handler that is already
// running.
void cancelTimer(const dispatch_source_t& timer) { dispatch_source_cancel(timer); }

// Must be called on the main thread, which then serves the main queue for the rest of the process.
void runMainLoop() { dispatch_main(); }

// ---- Time ----

uint64_t machTicksToNanoseconds(uint64_t ticks, uint32_t numer, uint32_t denom) {
  // A zero denominator would trap in the division, so the ticks are passed through unscaled.
  if (denom == 0) return ticks;
  // 128 bits hold any 64-bit tick count times a 32-bit numerator.
  unsigned __int128 product = static_cast<unsigned __int128>(ticks) * numer;
  // The division drops the fraction: with numer 125 and denom 3, 24 ticks give 3000 / 3 = 1000 ns
  // and 1 tick gives 125 / 3 = 41 ns. Multiplying first keeps that loss below one nanosecond.
  return static_cast<uint64_t>(product / denom);
}

uint64_t hostTimeNowNanoseconds() {
  // The ratio does not change while the system runs, and a static local is initialized once even
  // when several threads arrive together.
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{1, 1};
    // If the ratio cannot be read, 1/1 makes each tick count as one nanosecond.
    if (mach_timebase_info(&info) != KERN_SUCCESS || info.denom == 0) info = {1, 1};
    return info;
  }();
  return machTicksToNanoseconds(mach_absolute_time(), timebase.numer, timebase.denom);
}

// This clock runs on the same host time as hostTimeNowNanoseconds, so presentation times and send
// times can be compared.
CMTime hostClockNow() { return CMClockGetTime(CMClockGetHostTimeClock()); }

// The time is value / timescale seconds, so 1 and 30 mean one thirtieth of a second.
CMTime makeTime(int64_t value, int32_t timescale) { return CMTimeMake(value, timescale); }

// ---- CoreMedia and CoreVideo ----

OSStatus createVideoFormatDescription(int32_t width, int32_t height,
                                      CFRef<CMVideoFormatDescriptionRef>* descriptionOut) {
  // The description names 32BGRA, so buffers paired with it must have that format and the same
  // size. The out slot receives an owned reference.
  return CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, width,
                                        height, nullptr, descriptionOut->out());
}

namespace {

// CFNumberCreate copies the value, so the address of a parameter is enough. The result is empty if
// the allocation fails, and callers check it.
CFRef<CFNumberRef> makeNumber(int32_t value) {
  return CFRef<CFNumberRef>::adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
}

}  // namespace

CVReturn createIOSurfacePixelBufferPool(int32_t width, int32_t height, OSType pixelFormat,
                                        int32_t bytesPerRowAlignment,
                                        CFRef<CVPixelBufferPoolRef>* poolOut) {
  auto widthNumber = makeNumber(width);
  auto heightNumber = makeNumber(height);
  // An unsigned 32-bit code: stored in 64 bits so that no code reads as negative.
  int64_t format = pixelFormat;
  // The number type must match the width of the variable behind the pointer, here eight bytes.
  auto formatNumber =
      CFRef<CFNumberRef>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &format));
  auto alignmentNumber = makeNumber(bytesPerRowAlignment);
  // An empty dictionary under the IOSurface key asks for IOSurface backing with default options;
  // without the key, that backing is not requested.
  auto surfaceProperties = CFRef<CFDictionaryRef>::adopt(
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  // The dictionary's callbacks retain every value, and retaining a null would crash, so all five
  // are checked first.
  if (!widthNumber || !heightNumber || !formatNumber || !alignmentNumber || !surfaceProperties) {
    return kCVReturnAllocationFailed;
  }
  // Keys and values pair up by position, and the count 5 passed below must change with them.
  const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                        kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferBytesPerRowAlignmentKey,
                        kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {widthNumber.get(), heightNumber.get(), formatNumber.get(),
                          alignmentNumber.get(), surfaceProperties.get()};
  // The dictionary retains its entries, so the local references may end with this function.
  auto attributes = CFRef<CFDictionaryRef>::adopt(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 5, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  if (!attributes) return kCVReturnAllocationFailed;
  return CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), poolOut->out());
}

CFRef<CFDictionaryRef> makeAllocationThreshold(int32_t allocationThreshold) {
  auto threshold = makeNumber(allocationThreshold);
  // An empty result tells the caller that there is no cap to pass on; creation of the dictionary
  // itself can also fail this way.
  if (!threshold) return {};
  const void* keys[] = {kCVPixelBufferPoolAllocationThresholdKey};
  const void* values[] = {threshold.get()};
  return CFRef<CFDictionaryRef>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                          &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks));
}

// The cap holds only for requests that pass these attributes; the pool itself does not remember
// it.
CVReturn createPixelBufferFromPool(CVPixelBufferPoolRef pool, CFDictionaryRef allocationThreshold,
                                   CFRef<CVPixelBufferRef>* bufferOut) {
  return CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(kCFAllocatorDefault, pool,
                                                             allocationThreshold, bufferOut->out());
}

CVReturn lockBaseAddress(CVPixelBufferRef buffer) {
  // Flags of 0 lock for reading and writing. The unlock must pass the same flags, and each
  // successful lock needs one unlock.
  return CVPixelBufferLockBaseAddress(buffer, 0);
}

CVReturn unlockBaseAddress(CVPixelBufferRef buffer) {
  return CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// The address may be used only between a successful lock and its unlock.
void* baseAddress(CVPixelBufferRef buffer) { return CVPixelBufferGetBaseAddress(buffer); }

// A row may be longer than width times four because of alignment, so sizes and row steps must come
// from this value.
size_t bytesPerRow(CVPixelBufferRef buffer) { return CVPixelBufferGetBytesPerRow(buffer); }

// The pattern must be 16 bytes long. The length counts bytes, and one that is not a multiple of 16
// ends partway through the pattern.
void fillPattern16(void* destination, const void* pattern16, size_t length) {
  memset_pattern16(destination, pattern16, length);
}

// The sample buffer keeps its own reference to the pixel buffer. Creation fails when the
// description does not match the buffer's size or format.
OSStatus createReadySampleBuffer(CVPixelBufferRef buffer, CMFormatDescriptionRef description,
                                 const CMSampleTimingInfo& timing,
                                 CFRef<CMSampleBufferRef>* sampleBufferOut) {
  return CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, buffer, description, &timing,
                                                  sampleBufferOut->out());
}

ImageShape imageShapeOf(CMSampleBufferRef sampleBuffer) {
  // The image is borrowed from the sample buffer, so it is not released here. A null sample buffer
  // takes the same path as one without an image.
  CVImageBufferRef image = sampleBuffer ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
  if (image == nullptr) return {};
  return {CVPixelBufferGetWidth(image), CVPixelBufferGetHeight(image),
          CVPixelBufferGetBytesPerRow(image), CVPixelBufferGetPixelFormatType(image)};
}

// ---- CoreMediaIO extension framework ----

std::shared_ptr<CMIOExtensionProvider> makeProvider(
    std::weak_ptr<CMIOExtensionProviderSource> source) {
  // The source is passed weakly, so the caller must keep it alive. The null leaves the choice of
  // client queue to the framework.
  return CMIOExtensionProvider::providerWithSource(std::move(source), nullptr);
}

bool addDevice(CMIOExtensionProvider& provider, const std::shared_ptr<CMIOExtensionDevice>& device,
               NSErrorPtr* error) {
  return provider.addDevice(device, error);
}

void startService(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  CMIOExtensionProvider::startServiceWithProvider(provider);
}

std::shared_ptr<CMIOExtensionDevice> makeDevice(const std::string& name,
                                                std::shared_ptr<NSUUID> deviceID,
                                                std::weak_ptr<CMIOExtensionDeviceSource> source) {
  // The empty optional means that no legacy device identifier is given.
  return CMIOExtensionDevice::deviceWithLocalizedName(name, std::move(deviceID), std::nullopt,
                                                      std::move(source));
}

bool addStream(CMIOExtensionDevice& device, const std::shared_ptr<CMIOExtensionStream>& stream,
               NSErrorPtr* error) {
  return device.addStream(stream, error);
}

std::shared_ptr<CMIOExtensionStream> makeStream(const std::string& name,
                                                std::shared_ptr<NSUUID> streamID,
                                                CMIOExtensionStreamDirection direction,
                                                std::weak_ptr<CMIOExtensionStreamSource> source) {
  // The host time clock type matches the stamps made by hostClockNow and hostTimeNowNanoseconds.
  return CMIOExtensionStream::streamWithLocalizedName(name, std::move(streamID), direction,
                                                      CMIOExtensionStreamClockTypeHostTime,
                                                      std::move(source));
}

// The time is in nanoseconds of host time, not in Mach ticks.
void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef buffer,
                      uint64_t hostTimeNanoseconds) {
  stream.sendSampleBuffer(buffer, CMIOExtensionStreamDiscontinuityFlagNone, hostTimeNanoseconds);
}

// One call asks for one buffer; the completion has to lead to another call for the flow to go on.
void consumeSampleBuffer(CMIOExtensionStream& stream,
                         const std::shared_ptr<CMIOExtensionClient>& client,
                         CMIOExtensionConsumeCompletion completion) {
  stream.consumeSampleBufferFromClient(client, std::move(completion));
}

void notifyScheduledOutput(CMIOExtensionStream& stream, uint64_t sequenceNumber,
                           uint64_t hostTimeNanoseconds) {
  stream.notifyScheduledOutputChanged(
      std::make_shared<CMIOExtensionScheduledOutput>(sequenceNumber, hostTimeNanoseconds));
}

std::shared_ptr<CMIOExtensionStreamFormat> makeStreamFormat(CMFormatDescriptionRef description,
                                                            CMTime frameDuration) {
  return CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
      description, frameDuration, frameDuration, {frameDuration});
}

// The reference is borrowed from the format: the caller must not release it, and must retain it to
// keep it longer.
CMFormatDescriptionRef formatDescriptionOf(const CMIOExtensionStreamFormat& format) {
  return format.formatDescription();
}

std::shared_ptr<CMIOExtensionProviderProperties> makeProviderProperties() {
  return CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
}

void setProviderName(CMIOExtensionProviderProperties& properties, const std::string& name) {
  properties.setName(name);
}

void setProviderManufacturer(CMIOExtensionProviderProperties& properties,
                             const std::string& manufacturer) {
  properties.setManufacturer(manufacturer);
}

std::shared_ptr<CMIOExtensionDeviceProperties> makeDeviceProperties() {
  return CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
}

void setDeviceTransportType(CMIOExtensionDeviceProperties& properties, int32_t transportType) {
  properties.setTransportType(transportType);
}

void setDeviceModel(CMIOExtensionDeviceProperties& properties, const std::string& model) {
  properties.setModel(model);
}

void setDeviceSuspended(CMIOExtensionDeviceProperties& properties, bool suspended) {
  properties.setSuspended(suspended);
}

std::shared_ptr<CMIOExtensionStreamProperties> makeStreamProperties() {
  return CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
}

void setStreamActiveFormatIndex(CMIOExtensionStreamProperties& properties, NSInteger index) {
  properties.setActiveFormatIndex(index);
}

void setStreamFrameDuration(CMIOExtensionStreamProperties& properties, CMTime duration) {
  properties.setFrameDuration(duration);
}

void setStreamSinkBufferQueueSize(CMIOExtensionStreamProperties& properties, uint32_t size) {
  properties.setSinkBufferQueueSize(size);
}

void setStreamSinkBuffersRequiredForStartup(CMIOExtensionStreamProperties& properties,
                                            uint32_t count) {
  properties.setSinkBuffersRequiredForStartup(count);
}

std::optional<NSInteger> requestedActiveFormatIndex(
    const CMIOExtensionStreamProperties& properties) {
  // An empty optional means the request does not mention the index, which differs from asking for
  // index 0.
  return properties.activeFormatIndex();
}

}  // namespace tovelin::extension
