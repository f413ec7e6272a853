/*
 * Publishes a virtual camera with an output stream and a sink stream, and forwards what a client
 * puts into the sink to the output. The sink's source pulls one buffer at a time on its serial
 * queue, sends it on and asks for the next. The remaining sources accept every client and report
 * no properties. Once the service has started, the main thread reads commands from stdin and can
 * emit frames of its own straight to the output stream; at end of input it goes on serving.
 */
#include <CoreMediaIO/CMIOExtension.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "BenchRoles.h"
#include "ExtensionParts.h"

namespace transport_bench {
namespace {

class OutputSource : public camerad_testing::FormatOnlyStreamSource {
 public:
  OutputSource() : FormatOnlyStreamSource(kWidth, kHeight) {}
  bool authorizedToStartStreamForClient(const std::shared_ptr<CMIOExtensionClient>&) override {
    return true;
  }
  bool startStreamAndReturnError(NSErrorPtr*) override { return true; }
  bool stopStreamAndReturnError(NSErrorPtr*) override { return true; }
};

// The sink's consume loop, on its own serial queue: one request at a time,
// each buffer forwarded to the output stream and reported as scheduled output.
class ForwardingSink : public camerad_testing::FormatOnlyStreamSource {
 public:
  ForwardingSink()
      : FormatOnlyStreamSource(kWidth, kHeight),
        queue_(dispatch_queue_create("bench.sink",
                                     dispatch_queue_attr_make_with_qos_class(
                                         DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0))) {}

  // Must run before the service starts, as it writes both pointers without queue_. They are weak,
  // so this source does not keep the streams alive; runExtension does.
  void attach(std::weak_ptr<CMIOExtensionStream> sink, std::weak_ptr<CMIOExtensionStream> output) {
    sink_ = std::move(sink);
    output_ = std::move(output);
  }

  bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) override {
    // Start gets no client argument, so the one authorised last is kept for it. dispatch_sync
    // waits for queue_, so this method, start and stop would deadlock if called on queue_ itself.
    dispatch_sync(queue_, [&] { client_ = client; });
    return true;
  }
  bool startStreamAndReturnError(NSErrorPtr*) override {
    dispatch_sync(queue_, [&] {
      // Only the first start opens a loop; a second loop would mean two requests outstanding. The
      // session number goes along with the loop to tell it from an earlier one.
      if (++started_ == 1 && client_) consumeNext(client_, ++session_);
    });
    return true;
  }
  bool stopStreamAndReturnError(NSErrorPtr*) override {
    dispatch_sync(queue_, [&] {
      if (started_ > 0 && --started_ == 0) {
        // Retires the running loop: begun in session 1, it finds 2 after the stop and 3 after a
        // restart, so its late buffer is not taken for one of the new loop's.
        ++session_;
        client_.reset();
      }
    });
    return true;
  }

 private:
  void consumeNext(std::shared_ptr<CMIOExtensionClient> client, uint64_t session) {
    auto sink = sink_.lock();
    if (!sink) return;
    std::weak_ptr<ForwardingSink> weak = weakSelf(this);
    sink->consumeSampleBufferFromClient(
        client,
        [weak, session, client](CMSampleBufferRef buffer, uint64_t sequence,
                                CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr error) {
          auto self = weak.lock();
          if (!self) return;
          // The buffer must outlive this callback, so a reference is taken for the trip to queue_
          // and given back inside the block.
          if (buffer != nullptr) CFRetain(buffer);
          // Asynchronous, so a handler called while queue_ is still inside consumeNext cannot
          // block on itself.
          dispatch_async(self->queue_, [self, buffer, sequence, error, session, client] {
            bool current = session == self->session_ && self->started_ > 0;
            if (buffer != nullptr) {
              if (current) {
                if (auto output = self->output_.lock())
                  output->sendSampleBuffer(buffer, 0, hostNowNanoseconds());
              }
              // A buffer from a retired session is not forwarded but is still reported, under its
              // own sequence number.
              if (auto sink = self->sink_.lock()) {
                sink->notifyScheduledOutputChanged(
                    std::make_shared<CMIOExtensionScheduledOutput>(sequence, hostNowNanoseconds()));
              }
              CFRelease(buffer);
            }
            // An error or a stop ends the loop, and only a start that lifts started_ from 0 to 1
            // opens another. A null buffer without an error just leads to the next request.
            if (current && !error) self->consumeNext(client, session);
          });
        });
  }

  dispatch_queue_t queue_;
  std::weak_ptr<CMIOExtensionStream> sink_;
  std::weak_ptr<CMIOExtensionStream> output_;
  // On queue_.
  std::shared_ptr<CMIOExtensionClient> client_;
  int64_t started_ = 0;
  uint64_t session_ = 0;
};

class Device : public NSObject, public CMIOExtensionDeviceSource {
 public:
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet&, NSErrorPtr*) override {
    return CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
  }
  bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                           NSErrorPtr*) override {
    return true;
  }
};

class Provider : public NSObject, public CMIOExtensionProviderSource {
 public:
  bool connectClient(const std::shared_ptr<CMIOExtensionClient>&, NSErrorPtr*) override {
    return true;
  }
  void disconnectClient(const std::shared_ptr<CMIOExtensionClient>&) override {}
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet&, NSErrorPtr*) override {
    return CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
  }
  bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>&,
                             NSErrorPtr*) override {
    return true;
  }
};

}  // namespace

int runExtension() {
  auto provider = std::make_shared<Provider>();
  auto device = std::make_shared<Device>();
  auto output = std::make_shared<OutputSource>();
  auto sink = std::make_shared<ForwardingSink>();
  auto outputStream = CMIOExtensionStream::streamWithLocalizedName(
      kOutputName, NSUUID::UUID(), CMIOExtensionStreamDirectionSource,
      CMIOExtensionStreamClockTypeHostTime, output);
  auto sinkStream = CMIOExtensionStream::streamWithLocalizedName(
      kSinkName, NSUUID::UUID(), CMIOExtensionStreamDirectionSink,
      CMIOExtensionStreamClockTypeHostTime, sink);
  sink->attach(sinkStream, outputStream);
  auto camera = CMIOExtensionDevice::deviceWithLocalizedName(
      "Bench Camera", NSUUID::initWithUUIDString(kDeviceUid), std::nullopt, device);
  auto framework = CMIOExtensionProvider::providerWithSource(provider, nullptr);
  NSErrorPtr error;
  // Stops at the first failure. Both streams are in place before the device joins the provider and
  // the service starts.
  if (!camera->addStream(outputStream, &error) || !camera->addStream(sinkStream, &error) ||
      !framework->addDevice(camera, &error)) {
    std::fprintf(stderr, "transport_bench: cannot build the camera\n");
    return 1;
  }
  CMIOExtensionProvider::startServiceWithProvider(framework);
  std::printf("published\n");
  std::fflush(stdout);

  // "emit RATE SECONDS": frames of its own on the output stream, from a pool.
  CVPixelBufferPoolRef pool = camerad_testing::makeBgraPool(kWidth, kHeight, kWidth * 4);
  char line[128];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    double rate = 0, seconds = 0;
    // A malformed line gets no reply. The rate must be positive because it is divided by below;
    // zero seconds gives no tick and answers "emitted 0".
    if (std::sscanf(line, "emit %lf %lf", &rate, &seconds) != 2 || rate <= 0) continue;
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    unsigned emitted = 0;
    // Ticks are counted from start, so sleep overruns do not add up: at rate 4 for 1 second they
    // fall at 0, 250, 500 and 750 ms, four frames. A late tick is sent at once.
    for (auto tick = start; tick < end; tick += interval) {
      std::this_thread::sleep_until(tick);
      CVPixelBufferRef pixels = nullptr;
      if (CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &pixels) !=
          kCVReturnSuccess)
        continue;
      if (CMSampleBufferRef frame = camerad_testing::makeSample(pixels)) {
        outputStream->sendSampleBuffer(frame, 0, hostNowNanoseconds());
        CFRelease(frame);
        ++emitted;
      }
      CVPixelBufferRelease(pixels);
    }
    std::printf("emitted %u\n", emitted);
    std::fflush(stdout);
  }
  // Never returns, so the objects above stay alive and the camera keeps serving after stdin
  // closes.
  dispatch_main();
}

}  // namespace transport_bench
