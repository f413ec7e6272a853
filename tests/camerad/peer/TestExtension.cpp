/*
 * Publishes a test camera through the extension framework and runs it from commands read on stdin.
 * runExtension builds the provider, device and two streams around logging sources, starts the
 * service, then works through the commands one line at a time. The sources print client and stream
 * events as the framework calls them, and the sink's source also remembers the client that a
 * consume command needs. Consume completions share a ConsumeState with the command loop, which
 * tells them whether to forward or keep a buffer. A consume is therefore refused until some client
 * has asked to start the sink.
 */
#include "TestExtension.h"

#include <CoreMediaIO/CMIOExtension.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>
#include <dispatch/dispatch.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "../support/Cmio.h"
#include "../support/Frames.h"
#include "PeerIo.h"

namespace camerad_testing {
namespace {

// Serves both the output and the sink stream; name_ tells their event lines apart. The name and
// the refusal flag are fixed at construction, so mutex_ only has to guard lastClient_, which is
// written in framework calls and read by the command loop.
class LoggingStream : public FormatOnlyStreamSource {
 public:
  LoggingStream(std::string name, bool refuse)
      : FormatOnlyStreamSource(kFrameWidth, kFrameHeight),
        name_(std::move(name)),
        refuse_(refuse) {}

  // The client is stored whatever the answer, so after a refusal lastClient() still returns the
  // client that was turned away.
  bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) override {
    say("authorize %s %d", name_.c_str(), client->pid());
    std::lock_guard guard(mutex_);
    lastClient_ = client;
    return !refuse_;
  }
  bool startStreamAndReturnError(NSErrorPtr*) override {
    say("start %s", name_.c_str());
    return true;
  }
  bool stopStreamAndReturnError(NSErrorPtr*) override {
    say("stop %s", name_.c_str());
    return true;
  }

  // Null until a client has asked for authorisation. The returned shared_ptr is a copy, so the
  // client stays alive even if another replaces it meanwhile.
  std::shared_ptr<CMIOExtensionClient> lastClient() {
    std::lock_guard guard(mutex_);
    return lastClient_;
  }

 private:
  std::string name_;
  bool refuse_;
  std::mutex mutex_;
  std::shared_ptr<CMIOExtensionClient> lastClient_;
};

class LoggingDevice : public NSObject, public CMIOExtensionDeviceSource {
 public:
  CMIOExtensionPropertySet availableProperties() override {
    return {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType};
  }
  std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr*) override {
    // Starts from an empty answer and fills in only what was asked for, so a property outside the
    // request stays unset.
    auto answer = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
    if (properties.count(CMIOExtensionPropertyDeviceModel)) answer->setModel("Test Model");
    if (properties.count(CMIOExtensionPropertyDeviceTransportType)) {
      answer->setTransportType(static_cast<int32_t>(FourCC("virt")));
    }
    return answer;
  }
  // Reports success but stores nothing; later reads give the same fixed values.
  bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                           NSErrorPtr*) override {
    return true;
  }
};

class LoggingProvider : public NSObject, public CMIOExtensionProviderSource {
 public:
  // Admits every client. Refusal is tested one step later, per stream, in
  // authorizedToStartStreamForClient.
  bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client, NSErrorPtr*) override {
    say("connect %d", client->pid());
    return true;
  }
  void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override {
    say("disconnect %d", client->pid());
  }
  CMIOExtensionPropertySet availableProperties() override {
    return {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer};
  }
  std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr*) override {
    auto answer = CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
    if (properties.count(CMIOExtensionPropertyProviderName)) answer->setName("Test Provider");
    if (properties.count(CMIOExtensionPropertyProviderManufacturer))
      answer->setManufacturer("Test Maker");
    return answer;
  }
  bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>&,
                             NSErrorPtr*) override {
    return true;
  }
};

bool isPublished(const std::string& uid) { return camerad_testing::findDevice(uid) != 0; }

// Shared between the command loop and the consume completions, with the mutex guarding all three
// fields. Each entry in held owns one retain, which drop-consumed gives back. It lives in a
// shared_ptr captured by the completions, so it outlasts any that are still pending.
struct ConsumeState {
  std::mutex mutex;
  bool forward = false;
  bool hold = false;
  std::vector<CMSampleBufferRef> held;
};

}  // namespace

int runExtension(const ExtensionOptions& options) {
  auto providerSource = std::make_shared<LoggingProvider>();
  auto deviceSource = std::make_shared<LoggingDevice>();
  auto outSource = std::make_shared<LoggingStream>("out", options.refuseAuthorization);
  auto sinkSource = std::make_shared<LoggingStream>("sink", options.refuseAuthorization);

  auto outStream = CMIOExtensionStream::streamWithLocalizedName(
      "Test Out", NSUUID::initWithUUIDString("A1B2C3D4-0000-4000-8000-000000000001"),
      CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime, outSource);
  auto sinkStream = CMIOExtensionStream::streamWithLocalizedName(
      "Test Sink", NSUUID::initWithUUIDString("A1B2C3D4-0000-4000-8000-000000000002"),
      CMIOExtensionStreamDirectionSink, CMIOExtensionStreamClockTypeHostTime, sinkSource);
  auto device = CMIOExtensionDevice::deviceWithLocalizedName(
      options.deviceName, NSUUID::initWithUUIDString(options.deviceUid), std::nullopt,
      deviceSource);
  auto provider = CMIOExtensionProvider::providerWithSource(providerSource, nullptr);
  NSErrorPtr error;
  // Both streams join the device before the device joins the provider, and all of it happens
  // before the service starts. The first failure skips the remaining calls.
  if (!device->addStream(outStream, &error) || !device->addStream(sinkStream, &error) ||
      !provider->addDevice(device, &error)) {
    say("build-failed");
    return 1;
  }
  // Set before startServiceWithProvider, so the scopes are already overridden when the device is
  // published.
  if (options.sinkInBothScopes) {
    platform_testing::setStreamScopeOverride(
        sinkStream, {kCMIODevicePropertyScopeInput, kCMIODevicePropertyScopeOutput});
  }
  CMIOExtensionProvider::startServiceWithProvider(provider);
  // Looks the device up by its uid the way a viewer does, so the line reports what clients can
  // find.
  say(isPublished(options.deviceUid) ? "published" : "unpublished");

  CVPixelBufferPoolRef pool = makeBgraPool(kFrameWidth, kFrameHeight);
  // Numbers the frames across commands: "send 2" followed by "send 3" fills frames 1 to 5. A
  // failed buffer allocation uses up no number.
  uint32_t sent = 0;
  auto state = std::make_shared<ConsumeState>();
  std::string line;
  bool exitCommanded = false;
  // The flag is tested first, so no further line is read after "exit".
  while (!exitCommanded && std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "send") {
      // A bare "send" leaves this at 1, while a word that is not a number sets it to 0 and sends
      // nothing.
      int count = 1;
      words >> count;
      for (int i = 0; i < count; ++i) {
        CVPixelBufferRef buffer = nullptr;
        if (CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer) !=
            kCVReturnSuccess) {
          say("send-failed");
          continue;
        }
        fillFrame(buffer, ++sent);
        CMSampleBufferRef sample = makeSample(buffer);
        // Checksum and identity are taken before the send, so the test can compare them with what
        // a viewer prints for the same frame.
        uint64_t checksum = frameChecksum(buffer);
        uint64_t identity = sampleSurfaceIdentity(sample);
        outStream->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone,
                                    hostNowNanoseconds());
        say("sent %u %016llx %llu", sent, static_cast<unsigned long long>(checksum),
            static_cast<unsigned long long>(identity));
        // Gives up this loop's own references only. The pool can reuse the buffer once the other
        // holders have let go as well.
        CFRelease(sample);
        CVPixelBufferRelease(buffer);
      }
    } else if (command == "consume") {
      auto client = sinkSource->lastClient();
      if (!client) {
        say("consume-refused");
        continue;
      }
      // The completion is handed to the sink stream itself, so a strong capture could keep that
      // stream alive through its own pending request.
      std::weak_ptr<CMIOExtensionStream> weakOut = outStream;
      std::weak_ptr<CMIOExtensionStream> weakSink = sinkStream;
      sinkStream->consumeSampleBufferFromClient(
          client, [state, weakOut, weakSink](CMSampleBufferRef buffer, uint64_t sequenceNumber,
                                             CMIOExtensionStreamDiscontinuityFlags, bool,
                                             NSErrorPtr failure) {
            // A null buffer marks a failed request. It ends here, before anything is forwarded,
            // notified or held.
            if (buffer == nullptr) {
              say("consume-failed %s",
                  failure ? failure->localizedDescription()->UTF8String() : "-");
              return;
            }
            say("consumed %llu %016llx %llu", static_cast<unsigned long long>(sequenceNumber),
                static_cast<unsigned long long>(sampleChecksum(buffer)),
                static_cast<unsigned long long>(sampleSurfaceIdentity(buffer)));
            // Held until the completion ends, so a "forward" or "hold-consumed" command takes
            // effect between buffers and not halfway through one.
            std::lock_guard guard(state->mutex);
            if (state->forward) {
              // Sends the consumed buffer itself, not a copy, and does not advance the frame
              // numbers of "send".
              if (auto out = weakOut.lock()) out->sendSampleBuffer(buffer, 0, hostNowNanoseconds());
            }
            if (auto sink = weakSink.lock()) {
              sink->notifyScheduledOutputChanged(std::make_shared<CMIOExtensionScheduledOutput>(
                  sequenceNumber, hostNowNanoseconds()));
            }
            if (state->hold) {
              // The retain keeps the buffer valid after the completion returns.
              CFRetain(buffer);
              state->held.push_back(buffer);
            }
          });
    } else if (command == "forward" || command == "hold-consumed") {
      std::string flag;
      words >> flag;
      // Only the word "on" switches a flag on; anything else, or no word, switches it off. "ok" is
      // printed with the lock still held, so completions that take the lock later see the new
      // value.
      std::lock_guard guard(state->mutex);
      (command == "forward" ? state->forward : state->hold) = flag == "on";
      say("ok");
    } else if (command == "drop-consumed") {
      std::vector<CMSampleBufferRef> held;
      {
        // The list is swapped out under the lock and released after it, so completions do not wait
        // while buffers are being freed. The local list keeps its size for the count printed
        // below.
        std::lock_guard guard(state->mutex);
        held.swap(state->held);
      }
      for (CMSampleBufferRef buffer : held) CFRelease(buffer);
      say("dropped %zu", held.size());
    } else if (command == "outstanding") {
      // Sends of its own not released, and frames viewers still hold.
      say("outstanding %zu",
          platform_testing::outstandingSendCount() + platform_testing::framesHeldByViewers());
    } else if (command == "surfaces") {
      say("surfaces sent %zu received %zu", platform_testing::sentSurfaceCount(),
          platform_testing::receivedSurfaceCount());
    } else if (command == "exit") {
      exitCommanded = true;
    }
  }
  // Without commands (stdin closed, as for an extension camerad launched) it
  // goes on serving, as an extension's main thread would in dispatch_main.
  if (!exitCommanded) dispatch_main();
  // Reached only after "exit", because dispatch_main does not return.
  CVPixelBufferPoolRelease(pool);
  // _exit skips the flushing of stdio and the static destructors, so output is flushed by hand.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace camerad_testing
