// The messages of one frame's road, encoded as camerad and the processes on
// either side of it encode them: the sink buffer and the next credit on the
// sink's link, the forwarded frame and its delivery, and the returns and
// releases that follow. Every process encodes a few of
// these per frame and every viewer adds some to camerad's share, so what one
// encode costs, and how often it goes to the heap, is paid many times a frame.
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <benchmark/benchmark.h>

#include <array>
#include <functional>

#include "MediaTestSupport.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"

namespace {

namespace protocol = platform::protocol;

protocol::FrameInfo roadFrame() {
  protocol::FrameInfo info;
  info.surface = {1280, 720, 5120, kCVPixelFormatType_32BGRA};
  info.duration = CMTimeMake(1, 30);
  info.presentationTime = CMTimeMake(123'456'789, 1'000'000'000);
  info.hostTimeNanoseconds = 987'654'321'000;
  return info;
}

const std::array<std::function<protocol::Message()>, 5>& roadMessages() {
  static const std::array<std::function<protocol::Message()>, 5> messages{{
      [] {
        return protocol::encodeMessage(protocol::MessageKind::SinkBufferSent, 0,
                                       protocol::SinkBufferMessage{13, 41, 3, roadFrame()});
      },
      [] {
        return protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                       protocol::SinkCreditMessage{14});
      },
      [] {
        return protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0,
                                       protocol::FrameMessage{8, 91, 6, roadFrame()});
      },
      [] {
        return protocol::encodeMessage(protocol::MessageKind::DeliveryReturned, 0,
                                       protocol::FrameTicket{91});
      },
      [] {
        return protocol::encodeMessage(protocol::MessageKind::SendReleased, 0,
                                       protocol::FrameTicket{41});
      },
  }};
  return messages;
}

// One iteration encodes the messages of one frame's road to one viewer.
void BM_EncodeRoadMessages(benchmark::State& state) {
  const auto& messages = roadMessages();
  for (const auto& encode : messages) benchmark::DoNotOptimize(encode());
  media_testing::AllocationCounter allocations;
  for (auto _ : state) {
    for (const auto& encode : messages) {
      protocol::Message message = encode();
      benchmark::DoNotOptimize(message.payload.data());
    }
  }
  state.counters["allocs/message"] =
      benchmark::Counter(static_cast<double>(allocations.count()) / messages.size(),
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeRoadMessages);

}  // namespace
