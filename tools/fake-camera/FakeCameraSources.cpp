/*
 * Builds a camera from the options: the provider's create makes the device, whose create makes and
 * adds the streams, and a failure at either level returns null with a message. Sources and
 * framework objects are made in two steps, because the framework object needs a shared pointer to
 * its source. Property queries are answered from fixed values and the given name. A sink's life
 * runs from authorization, which stores the client, through the first start, which begins a
 * self-renewing chain of consume calls, to the last stop, which ends it.
 */
#include "FakeCameraSources.h"

#include <TovelinIdentity.h>
#include <mach/mach_time.h>

namespace tools {
namespace {

const CMTime kFrameDuration = CMTimeMake(1, tovelin::identity::kFrameRate);
constexpr int32_t kTransportTypeVirtual = static_cast<int32_t>(FourCC("virt"));

// Host time in nanoseconds, from mach ticks scaled by the timebase. With a timebase of 125/3, 24
// ticks give 24 * 125 / 3 = 1000 ns.
uint64_t hostNowNanoseconds() {
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // The 128-bit product cannot overflow, and multiplying before dividing loses less than one
  // nanosecond.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(mach_absolute_time()) *
                               timebase.numer / timebase.denom);
}

// Offers a single BGRA format at the project's frame size, with one duration as minimum, maximum
// and only choice. If the description cannot be created the list is empty.
std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> makeFormats() {
  CMVideoFormatDescriptionRef description = nullptr;
  if (CMVideoFormatDescriptionCreate(
          kCFAllocatorDefault, kCVPixelFormatType_32BGRA, tovelin::identity::kFrameWidth,
          tovelin::identity::kFrameHeight, nullptr, &description) != noErr ||
      description == nullptr) {
    return {};
  }
  auto format = CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
      description, kFrameDuration, kFrameDuration, {kFrameDuration});
  // The Create call handed over a reference that this function owns, so it is released here once
  // the format is built.
  CFRelease(description);
  return {format};
}

}  // namespace

// ---- streams

FakeStreamSource::FakeStreamSource(const FakeStreamSpec& spec)
    : spec_(spec),
      formats_(makeFormats()),
      queue_(dispatch_queue_create("fake-camera.stream", DISPATCH_QUEUE_SERIAL)) {}

// Use this instead of the constructor, which leaves stream_ null: the stream takes a shared
// pointer to the source, and none exists while the constructor runs. The stream's identifier is
// new on each call, unlike the device's, which comes from --uid.
std::shared_ptr<FakeStreamSource> FakeStreamSource::create(const FakeStreamSpec& spec) {
  auto source = std::make_shared<FakeStreamSource>(spec);
  source->stream_ = CMIOExtensionStream::streamWithLocalizedName(
      spec.name, NSUUID::UUID(),
      spec.direction == FakeStreamDirection::Sink ? CMIOExtensionStreamDirectionSink
                                                  : CMIOExtensionStreamDirectionSource,
      CMIOExtensionStreamClockTypeHostTime, source);
  return source;
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> FakeStreamSource::formats() {
  return formats_;
}

// Lists the keys that streamPropertiesForProperties can answer; a key added in one place needs its
// counterpart in the other. The queue properties belong to sinks only.
CMIOExtensionPropertySet FakeStreamSource::availableProperties() {
  CMIOExtensionPropertySet properties{CMIOExtensionPropertyStreamActiveFormatIndex,
                                      CMIOExtensionPropertyStreamFrameDuration};
  if (spec_.direction == FakeStreamDirection::Sink) {
    properties.insert(CMIOExtensionPropertyStreamSinkBufferQueueSize);
    properties.insert(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
  }
  return properties;
}

std::shared_ptr<CMIOExtensionStreamProperties> FakeStreamSource::streamPropertiesForProperties(
    const CMIOExtensionPropertySet& properties, NSErrorPtr*) {
  auto answer = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
  // Only requested keys are filled in, so the answer holds nothing the caller did not ask for.
  const auto wants = [&](const CMIOExtensionProperty& key) { return properties.count(key) != 0; };
  if (wants(CMIOExtensionPropertyStreamActiveFormatIndex)) answer->setActiveFormatIndex(0);
  if (wants(CMIOExtensionPropertyStreamFrameDuration)) answer->setFrameDuration(kFrameDuration);
  if (spec_.direction == FakeStreamDirection::Sink) {
    // One queued buffer fits consumeNext, which asks for the next buffer only after the previous
    // one has arrived.
    if (wants(CMIOExtensionPropertyStreamSinkBufferQueueSize)) answer->setSinkBufferQueueSize(1);
    if (wants(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup)) {
      answer->setSinkBuffersRequiredForStartup(1);
    }
  }
  return answer;
}

// Reports success but stores nothing, so later queries still return the fixed values.
bool FakeStreamSource::setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                                           NSErrorPtr*) {
  return true;
}

// Remembers the client for the start that follows, since startStreamAndReturnError is not told who
// is starting. A refused client is not stored.
bool FakeStreamSource::authorizedToStartStreamForClient(
    const std::shared_ptr<CMIOExtensionClient>& client) {
  if (spec_.refuseStarts) return false;
  // Waits until the queue has stored the client, so a start that follows sees it. Calling this,
  // start or stop from queue_ itself would deadlock.
  dispatch_sync(queue_, [&] { authorizedClient_ = client; });
  return true;
}

// Starts are counted, and only the move from 0 to 1 on a sink with an authorized client begins
// consuming. Further starts just raise the count, so there is never a second chain for the same
// session.
bool FakeStreamSource::startStreamAndReturnError(NSErrorPtr*) {
  dispatch_sync(queue_, [&] {
    if (++startCount_ != 1 || spec_.direction != FakeStreamDirection::Sink ||
        authorizedClient_ == nullptr) {
      return;
    }
    // A new session number marks the completions that belong to this run.
    consumeNext(authorizedClient_, ++session_);
  });
  return true;
}

bool FakeStreamSource::stopStreamAndReturnError(NSErrorPtr*) {
  dispatch_sync(queue_, [&] {
    // A stop without a start is ignored, which keeps the count from going negative. After two
    // starts, the first stop only lowers the count to 1 and the second goes on to end the session.
    if (startCount_ <= 0 || --startCount_ > 0) return;
    // Makes completions still under way stale. If a run had session 1, stopping makes it 2 and the
    // next start 3, so a late completion from the first run cannot continue beside the new chain.
    ++session_;
    authorizedClient_.reset();
  });
  return true;
}

// Requests one buffer; its completion requests the next, which forms the chain. The client and
// session are passed along rather than read from the members, so a completion can tell which run
// it came from.
void FakeStreamSource::consumeNext(const std::shared_ptr<CMIOExtensionClient>& client,
                                   uint64_t session) {
  // A weak pointer, so that a consume call still waiting for a buffer does not keep the source
  // alive.
  std::weak_ptr<FakeStreamSource> weak = weakSelf(this);
  // The buffer is only borrowed for the completion call: not keeping it is
  // what lets it go.
  stream_->consumeSampleBufferFromClient(
      client,
      [weak, client, session](CMSampleBufferRef buffer, uint64_t sequenceNumber,
                              CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr error) {
        std::shared_ptr<FakeStreamSource> self = weak.lock();
        if (!self) return;
        // Reduced to plain flags here, because the block below may run after the completion has
        // returned and the buffer is no longer ours to touch.
        const bool hadBuffer = buffer != nullptr;
        const bool failed = error != nullptr;
        // Moves to queue_, where session_ and startCount_ may be read. The block holds self
        // strongly, so the source lives until it has run.
        dispatch_async(self->queue_, [self, client, session, hadBuffer, failed, sequenceNumber] {
          if (hadBuffer) {
            // Comes before the session check, so a buffer that arrives around a stop is still
            // reported to its producer.
            self->stream_->notifyScheduledOutputChanged(
                std::make_shared<CMIOExtensionScheduledOutput>(sequenceNumber,
                                                               hostNowNanoseconds()));
          }
          // A stop, a newer session or an error ends the chain. A completion with neither buffer
          // nor error keeps it going.
          if (session == self->session_ && self->startCount_ > 0 && !failed) {
            self->consumeNext(client, session);
          }
        });
      });
}

// ---- device

std::shared_ptr<FakeDeviceSource> FakeDeviceSource::create(const FakeCameraOptions& options,
                                                           std::string* error) {
  // Text that is not a UUID yields null here, before any framework object is made.
  std::shared_ptr<NSUUID> uuid = NSUUID::initWithUUIDString(options.uid);
  if (!uuid) {
    *error = "--uid must be a UUID (8-4-4-4-12 hexadecimal digits), not \"" + options.uid + "\"";
    return nullptr;
  }
  auto source = std::make_shared<FakeDeviceSource>();
  source->device_ =
      CMIOExtensionDevice::deviceWithLocalizedName(options.name, uuid, std::nullopt, source);
  // Streams are added in the order of the options. The first refusal abandons the whole device
  // rather than publishing one with streams missing.
  for (const FakeStreamSpec& spec : options.streams) {
    auto streamSource = FakeStreamSource::create(spec);
    NSErrorPtr addError;
    if (!source->device_->addStream(streamSource->stream(), &addError)) {
      *error = "cannot add the stream \"" + spec.name + "\": " +
               (addError ? addError->localizedDescription()->str() : std::string("no reason"));
      return nullptr;
    }
    source->streamSources_.push_back(std::move(streamSource));
  }
  return source;
}

// These keys match the branches of devicePropertiesForProperties below, and the two must change
// together.
CMIOExtensionPropertySet FakeDeviceSource::availableProperties() {
  return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel,
          CMIOExtensionPropertyDeviceIsSuspended};
}

std::shared_ptr<CMIOExtensionDeviceProperties> FakeDeviceSource::devicePropertiesForProperties(
    const CMIOExtensionPropertySet& properties, NSErrorPtr*) {
  auto answer = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
  if (properties.count(CMIOExtensionPropertyDeviceTransportType)) {
    answer->setTransportType(kTransportTypeVirtual);
  }
  if (properties.count(CMIOExtensionPropertyDeviceModel)) answer->setModel("fake-camera");
  if (properties.count(CMIOExtensionPropertyDeviceIsSuspended)) answer->setSuspended(false);
  return answer;
}

bool FakeDeviceSource::setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                                           NSErrorPtr*) {
  return true;
}

// ---- provider

std::shared_ptr<FakeProviderSource> FakeProviderSource::create(const FakeCameraOptions& options,
                                                               std::string* error) {
  auto source = std::make_shared<FakeProviderSource>(options.name);
  source->deviceSource_ = FakeDeviceSource::create(options, error);
  // FakeDeviceSource::create has already written the error, so it is passed on unchanged.
  if (!source->deviceSource_) return nullptr;
  // The provider is made only once the device is complete, streams included, so no half-built
  // device is added to it.
  source->provider_ = CMIOExtensionProvider::providerWithSource(source, nullptr);
  NSErrorPtr addError;
  if (!source->provider_->addDevice(source->deviceSource_->device(), &addError)) {
    *error = "cannot add the device: " +
             (addError ? addError->localizedDescription()->str() : std::string("no reason"));
    return nullptr;
  }
  return source;
}

// Clients are neither refused nor recorded here; the sink streams keep track of theirs through
// authorization.
bool FakeProviderSource::connectClient(const std::shared_ptr<CMIOExtensionClient>&, NSErrorPtr*) {
  return true;
}

void FakeProviderSource::disconnectClient(const std::shared_ptr<CMIOExtensionClient>&) {}

CMIOExtensionPropertySet FakeProviderSource::availableProperties() {
  return {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer};
}

std::shared_ptr<CMIOExtensionProviderProperties>
FakeProviderSource::providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                    NSErrorPtr*) {
  auto answer = CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
  // The provider carries the device's name, since create passes options.name to the constructor.
  if (properties.count(CMIOExtensionPropertyProviderName)) answer->setName(name_);
  if (properties.count(CMIOExtensionPropertyProviderManufacturer)) {
    answer->setManufacturer("fake-camera");
  }
  return answer;
}

bool FakeProviderSource::setProviderProperties(
    const std::shared_ptr<CMIOExtensionProviderProperties>&, NSErrorPtr*) {
  return true;
}

}  // namespace tools
