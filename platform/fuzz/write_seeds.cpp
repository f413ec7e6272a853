// Writes the seed corpora of the decoder fuzzers: real messages as each side
// receives them, and the shapes a careless or hostile peer sends (a packet
// cut short, a header whose lengths or descriptor count lie, too many or
// the wrong kind of descriptors, an unknown kind).
//
//   fuzz_seed_writer CAMERAD_CORPUS_DIR CLIENT_CORPUS_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzPacket.h"
#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace fs = std::filesystem;
using namespace platform::transport;
using platform::fuzzing::DescriptorKind;

namespace {

// The packet as sendMessage would put it on the wire.
std::vector<uint8_t> packetOf(const Message& message) {
  MessageHeader header;
  header.kind = static_cast<uint16_t>(message.kind);
  header.descriptorCount = static_cast<uint16_t>(message.descriptors.size());
  header.payloadLength = static_cast<uint32_t>(message.payload.size());
  header.requestId = message.requestId;
  std::vector<uint8_t> packet(kHeaderBytes);
  encodeHeader(header, std::span<uint8_t, kHeaderBytes>(packet.data(), kHeaderBytes));
  packet.insert(packet.end(), message.payload.begin(), message.payload.end());
  return packet;
}

struct Seed {
  std::string name;
  std::vector<DescriptorKind> descriptors;
  std::vector<uint8_t> packet;
};

// A message with the descriptors it carries, and its malformed relatives.
void addWithShapes(std::vector<Seed>& seeds, const std::string& name, Message message,
                   std::vector<DescriptorKind> descriptors = {}) {
  std::vector<uint8_t> packet = packetOf(message);
  // The header must announce what travels; packetOf counted none.
  packet[2] = static_cast<uint8_t>(descriptors.size());
  seeds.push_back({name, descriptors, packet});
  if (packet.size() > kHeaderBytes) {
    seeds.push_back(
        {name + "-truncated", descriptors, std::vector<uint8_t>(packet.begin(), packet.end() - 1)});
  }
  auto longer = packet;
  longer[4] = static_cast<uint8_t>(longer[4] + 8);  // payload length says more than there is
  seeds.push_back({name + "-length-lie", descriptors, longer});
  auto counted = packet;
  counted[2] = static_cast<uint8_t>(descriptors.size() + 1);  // one descriptor more than sent
  seeds.push_back({name + "-descriptor-count-lie", descriptors, counted});
}

void write(const fs::path& folder, const std::vector<Seed>& seeds) {
  fs::create_directories(folder);
  for (const Seed& seed : seeds) {
    auto input = platform::fuzzing::makeInput(seed.descriptors, seed.packet);
    std::ofstream(folder / seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
  }
  std::printf("%zu seeds in %s\n", seeds.size(), folder.c_str());
}

FrameInfo aFrame() {
  FrameInfo frame;
  frame.surface = {1280, 720, 5120, 0x42475241};
  frame.duration = CMTimeMake(1, 30);
  frame.presentationTime = CMTimeMake(1000, 30);
  frame.hostTimeNanoseconds = 123456789;
  return frame;
}

std::vector<Seed> cameradSeeds() {
  std::vector<Seed> seeds;
  HelloRequest hello;
  hello.program = "camera-viewer";
  addWithShapes(seeds, "hello", encodeMessage(MessageKind::Hello, 1, hello));
  addWithShapes(seeds, "list-devices",
                encodeMessage(MessageKind::ListDevices, 2, StatusQueryRequest{}));
  addWithShapes(seeds, "describe", encodeMessage(MessageKind::DescribeObject, 3, ObjectRequest{7}));
  addWithShapes(seeds, "start-stream",
                encodeMessage(MessageKind::StartStream, 4, StreamRequest{1, 2}));
  PublishRequest publish;
  publish.providerToken = 1;
  publish.providerName = "Provider";
  PublishedDevice device;
  device.name = "Camera";
  PublishedStream stream;
  stream.name = "Camera";
  stream.formats.push_back({0x42475241, 1280, 720, CMTimeMake(1, 30), CMTimeMake(1, 30)});
  device.streams.push_back(stream);
  publish.devices.push_back(device);
  addWithShapes(seeds, "publish", encodeMessage(MessageKind::Publish, 5, publish));
  LinkCountsReply counts{{{2, 30, 0, 1}, {3, 60, 58, 2}}, {{Uuid{5}, 8, 2}}, 3, 4, 8};
  addWithShapes(seeds, "link-counts", encodeReply(4, 0, counts));
  addWithShapes(seeds, "status-query",
                encodeMessage(MessageKind::StatusQuery, 6, StatusQueryRequest{}));
  platform::sysext::SubmitExtensionRequestMessage submit;
  submit.token = 1;
  submit.identifier = "com.example.camera-extension";
  submit.bundlePath = "/Applications/Example.app";
  addWithShapes(seeds, "submit-extension-request",
                encodeMessage(MessageKind::SubmitExtensionRequest, 7, submit));
  addWithShapes(seeds, "client-start-reply", encodeStatusReply(3, 0));
  // A kind nobody declared, and a packet shorter than a header.
  auto unknown = packetOf(encodeMessage(MessageKind::StatusQuery, 1, StatusQueryRequest{}));
  unknown[0] = 250;
  seeds.push_back({"unknown-kind", {}, unknown});
  seeds.push_back({"short-packet", {}, std::vector<uint8_t>(unknown.begin(), unknown.begin() + 9)});
  auto crowded = packetOf(encodeMessage(MessageKind::ClientStart, 0, ClientStartRequest{}));
  crowded[2] = 7;
  seeds.push_back({"too-many-descriptors",
                   std::vector<DescriptorKind>(7, DescriptorKind::SealedMemfd), crowded});
  return seeds;
}

std::vector<Seed> clientSeeds() {
  std::vector<Seed> seeds;
  addWithShapes(seeds, "hello-reply", encodeReply(1, 0, HelloReply{}));
  addWithShapes(seeds, "device-list", encodeReply(2, 0, ObjectIdList{{1, 2, 3}}));
  StatusReport report;
  report.daemonPid = 42;
  ClientStatus client;
  client.pid = 43;
  client.program = "camera-viewer";
  client.startedStreams = {2};
  client.framesHeld = 8;
  client.framesDropped = 100;
  report.clients.push_back(client);
  addWithShapes(seeds, "status-report", encodeReply(3, 0, report));
  FrameMessage frame{2, 77, 3, aFrame()};
  addWithShapes(seeds, "frame-delivered", encodeMessage(MessageKind::FrameDelivered, 0, frame),
                {DescriptorKind::SealedMemfd});
  addWithShapes(seeds, "frame-delivered-by-id",
                encodeMessage(MessageKind::FrameDelivered, 0, frame));
  addWithShapes(seeds, "surface-forgotten",
                encodeMessage(MessageKind::SurfaceForgotten, 0, SurfaceTicket{3}));
  addWithShapes(seeds, "frame-delivered-socket",
                encodeMessage(MessageKind::FrameDelivered, 0, frame), {DescriptorKind::Socket});
  addWithShapes(seeds, "send-released",
                encodeMessage(MessageKind::SendReleased, 0, FrameTicket{5}));
  addWithShapes(seeds, "sink-credit",
                encodeMessage(MessageKind::SinkCredit, 0, SinkCreditMessage{4}));
  addWithShapes(
      seeds, "sink-link-opened",
      encodeMessage(MessageKind::StreamLinkOpened, 0, StreamLinkMessage{2, StreamDirection::Sink}),
      {DescriptorKind::Socket});
  addWithShapes(seeds, "source-link-opened",
                encodeMessage(MessageKind::StreamLinkOpened, 0,
                              StreamLinkMessage{3, StreamDirection::Source}),
                {DescriptorKind::Socket});
  addWithShapes(seeds, "delivery-returned",
                encodeMessage(MessageKind::DeliveryReturned, 0, FrameTicket{9}));
  addWithShapes(seeds, "surface-forget-asked",
                encodeMessage(MessageKind::SurfaceForgetAsked, 0, SurfaceTicket{3}));
  ClientStartRequest start{2, ClientIdentity{{}, 43, "camera-viewer"}};
  addWithShapes(seeds, "client-start", encodeMessage(MessageKind::ClientStart, 9, start));
  addWithShapes(seeds, "client-start-of-a-sink", encodeMessage(MessageKind::ClientStart, 9, start),
                {DescriptorKind::Socket});
  SinkBufferMessage buffer{8, 12, 4, aFrame()};
  addWithShapes(seeds, "sink-buffer", encodeMessage(MessageKind::SinkBufferSent, 0, buffer),
                {DescriptorKind::SealedMemfd});
  addWithShapes(seeds, "sink-buffer-by-id", encodeMessage(MessageKind::SinkBufferSent, 0, buffer));
  addWithShapes(seeds, "sink-buffer-pipe", encodeMessage(MessageKind::SinkBufferSent, 0, buffer),
                {DescriptorKind::Pipe});
  addWithShapes(seeds, "needs-approval",
                encodeMessage(MessageKind::ExtensionNeedsApproval, 0,
                              platform::sysext::ExtensionRequestToken{1}));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seed_writer CAMERAD_CORPUS_DIR CLIENT_CORPUS_DIR\n");
    return 2;
  }
  write(argv[1], cameradSeeds());
  write(argv[2], clientSeeds());
  return 0;
}
