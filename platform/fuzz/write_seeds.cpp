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
#include "protocol/LinkMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace fs = std::filesystem;
namespace protocol = platform::protocol;
using platform::fuzzing::DescriptorKind;

namespace {

// The packet as sendMessage would put it on the wire.
std::vector<uint8_t> packetOf(const protocol::Message& message) {
  // The counts and lengths come from the message itself, so header and payload agree in what this
  // returns; each malformed seed is made afterwards by patching or cutting the finished bytes. The
  // casts narrow to the header's 16- and 32-bit fields, which the small messages built here fit
  // easily.
  protocol::MessageHeader header;
  header.kind = static_cast<uint16_t>(message.kind);
  header.descriptorCount = static_cast<uint16_t>(message.descriptors.size());
  header.payloadLength = static_cast<uint32_t>(message.payload.size());
  header.requestId = message.requestId;
  // The vector is sized to the header first because encodeHeader gets a fixed-size span over its
  // start; the payload is then appended behind it.
  std::vector<uint8_t> packet(protocol::kHeaderBytes);
  protocol::encodeHeader(
      header, std::span<uint8_t, protocol::kHeaderBytes>(packet.data(), protocol::kHeaderBytes));
  packet.insert(packet.end(), message.payload.begin(), message.payload.end());
  return packet;
}

// One corpus file before it is written out. The descriptors are only kinds, not open files, and
// they are kept apart from the count inside the packet's header, so a seed can announce a
// different number than it carries.
struct Seed {
  std::string name;
  std::vector<DescriptorKind> descriptors;
  std::vector<uint8_t> packet;
};

// A message with the descriptors it carries, and its malformed relatives.
void addWithShapes(std::vector<Seed>& seeds, const std::string& name, protocol::Message message,
                   std::vector<DescriptorKind> descriptors = {}) {
  // The patches below and in cameradSeeds address raw header bytes: 0 for the kind, 2 for the
  // descriptor count, 4 for the payload length. These indices must follow the layout encodeHeader
  // writes; if a field moves, the patches would change some other field and the seeds would no
  // longer match their names.
  std::vector<uint8_t> packet = packetOf(message);
  // The header must announce what travels; packetOf counted none.
  packet[2] = static_cast<uint8_t>(descriptors.size());
  seeds.push_back({name, descriptors, packet});
  // A packet that is all header gets no truncated variant, since dropping its last byte would cut
  // the header instead of the payload. A message with a payload therefore yields four seeds, one
  // without yields three.
  if (packet.size() > protocol::kHeaderBytes) {
    seeds.push_back(
        {name + "-truncated", descriptors, std::vector<uint8_t>(packet.begin(), packet.end() - 1)});
  }
  auto longer = packet;
  // The sum stays in this one byte and carries nothing into the next, so the announced length
  // grows as long as the byte is below 248: 20 becomes 28 while the packet keeps its size.
  longer[4] = static_cast<uint8_t>(longer[4] + 8);  // payload length says more than there is
  seeds.push_back({name + "-length-lie", descriptors, longer});
  auto counted = packet;
  // The descriptor list stays as it was: a message sent with one descriptor now announces two, and
  // one sent with none announces one.
  counted[2] = static_cast<uint8_t>(descriptors.size() + 1);  // one descriptor more than sent
  seeds.push_back({name + "-descriptor-count-lie", descriptors, counted});
}

// Seed names become file names, so they must be unique within a folder; a repeated name would
// replace the earlier file. An existing folder is kept, and files in it that share no name with a
// seed stay. The stream is a temporary, so each file is flushed and closed at the end of its
// statement.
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

// Shared by the frame and sink buffer seeds so that both carry the same description. The times are
// consistent with each other: at 1/30 s per frame, 1000/30 s is the start of the frame a thousand
// durations in.
protocol::FrameInfo aFrame() {
  protocol::FrameInfo frame;
  frame.surface = {1280, 720, 5120, 0x42475241};
  frame.duration = CMTimeMake(1, 30);
  frame.presentationTime = CMTimeMake(1000, 30);
  frame.hostTimeNanoseconds = 123456789;
  return frame;
}

std::vector<Seed> cameradSeeds() {
  std::vector<Seed> seeds;
  protocol::HelloRequest hello;
  hello.program = "camera-viewer";
  addWithShapes(seeds, "hello", protocol::encodeMessage(protocol::MessageKind::Hello, 1, hello));
  addWithShapes(seeds, "list-devices",
                protocol::encodeMessage(protocol::MessageKind::ListDevices, 2,
                                        protocol::StatusQueryRequest{}));
  addWithShapes(seeds, "describe",
                protocol::encodeMessage(protocol::MessageKind::DescribeObject, 3,
                                        protocol::ObjectRequest{7}));
  addWithShapes(seeds, "start-stream",
                protocol::encodeMessage(protocol::MessageKind::StartStream, 4,
                                        protocol::StreamRequest{1, 2}));
  // The request is built from the inside out: push_back copies, so the format has to be in the
  // stream before the stream goes into the device, and the stream in the device before the device
  // goes into the request.
  protocol::PublishRequest publish;
  publish.providerToken = 1;
  publish.providerName = "Provider";
  protocol::PublishedDevice device;
  device.name = "Camera";
  protocol::PublishedStream stream;
  stream.name = "Camera";
  stream.formats.push_back({0x42475241, 1280, 720, CMTimeMake(1, 30), CMTimeMake(1, 30)});
  device.streams.push_back(stream);
  publish.devices.push_back(device);
  addWithShapes(seeds, "publish",
                protocol::encodeMessage(protocol::MessageKind::Publish, 5, publish));
  protocol::LinkCountsReply counts{
      {{2, 30, 0, 1}, {3, 60, 58, 2}}, {{protocol::Uuid{5}, 8, 2}}, 3, 4, 8};
  addWithShapes(seeds, "link-counts", protocol::encodeReply(4, 0, counts));
  addWithShapes(seeds, "status-query",
                protocol::encodeMessage(protocol::MessageKind::StatusQuery, 6,
                                        protocol::StatusQueryRequest{}));
  platform::protocol::SubmitExtensionRequestMessage submit;
  submit.token = 1;
  submit.identifier = "com.example.camera-extension";
  submit.bundlePath = "/Applications/Example.app";
  addWithShapes(seeds, "submit-extension-request",
                protocol::encodeMessage(protocol::MessageKind::SubmitExtensionRequest, 7, submit));
  addWithShapes(seeds, "client-start-reply", protocol::encodeStatusReply(3, 0));
  // A kind nobody declared, and a packet shorter than a header.
  auto unknown = packetOf(protocol::encodeMessage(protocol::MessageKind::StatusQuery, 1,
                                                  protocol::StatusQueryRequest{}));
  // Only the kind changes, so the length and descriptor count still match the packet and nothing
  // but the kind is out of order.
  unknown[0] = 250;
  seeds.push_back({"unknown-kind", {}, unknown});
  // Cut from the packet patched just above, so these nine bytes also begin with 250.
  seeds.push_back({"short-packet", {}, std::vector<uint8_t>(unknown.begin(), unknown.begin() + 9)});
  auto crowded = packetOf(protocol::encodeMessage(protocol::MessageKind::ClientStart, 0,
                                                  protocol::ClientStartRequest{}));
  // The header's count and the list agree on seven, so this seed is about the number itself, not
  // about a mismatch as in the count lies.
  crowded[2] = 7;
  seeds.push_back({"too-many-descriptors",
                   std::vector<DescriptorKind>(7, DescriptorKind::SealedMemfd), crowded});
  return seeds;
}

std::vector<Seed> clientSeeds() {
  std::vector<Seed> seeds;
  addWithShapes(seeds, "hello-reply", protocol::encodeReply(1, 0, protocol::HelloReply{}));
  addWithShapes(seeds, "device-list",
                protocol::encodeReply(2, 0, protocol::ObjectIdList{{1, 2, 3}}));
  protocol::StatusReport report;
  report.daemonPid = 42;
  protocol::ClientStatus client;
  client.pid = 43;
  client.program = "camera-viewer";
  client.startedStreams = {2};
  client.framesHeld = 8;
  client.framesDropped = 100;
  report.clients.push_back(client);
  addWithShapes(seeds, "status-report", protocol::encodeReply(3, 0, report));
  // One message serves three seeds whose payloads are identical: with a memfd, with no descriptor,
  // and with a socket. They differ only in the header's count and in what travels along.
  protocol::FrameMessage frame{2, 77, 3, aFrame()};
  addWithShapes(seeds, "frame-delivered",
                protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0, frame),
                {DescriptorKind::SealedMemfd});
  // With no descriptor the header announces zero. Its count-lie variant announces one, which makes
  // that packet byte for byte the one of "frame-delivered", only without the memfd beside it.
  addWithShapes(seeds, "frame-delivered-by-id",
                protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0, frame));
  addWithShapes(seeds, "surface-forgotten",
                protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                        protocol::SurfaceTicket{3}));
  // The count of one is truthful here, so the header gives no hint; only the kind of the
  // descriptor tells this seed from "frame-delivered".
  addWithShapes(seeds, "frame-delivered-socket",
                protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0, frame),
                {DescriptorKind::Socket});
  addWithShapes(
      seeds, "send-released",
      protocol::encodeMessage(protocol::MessageKind::SendReleased, 0, protocol::FrameTicket{5}));
  addWithShapes(seeds, "sink-credit",
                protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                        protocol::SinkCreditMessage{4}));
  addWithShapes(
      seeds, "sink-link-opened",
      protocol::encodeMessage(protocol::MessageKind::StreamLinkOpened, 0,
                              protocol::StreamLinkMessage{2, protocol::StreamDirection::Sink}),
      {DescriptorKind::Socket});
  addWithShapes(
      seeds, "source-link-opened",
      protocol::encodeMessage(protocol::MessageKind::StreamLinkOpened, 0,
                              protocol::StreamLinkMessage{3, protocol::StreamDirection::Source}),
      {DescriptorKind::Socket});
  addWithShapes(seeds, "delivery-returned",
                protocol::encodeMessage(protocol::MessageKind::DeliveryReturned, 0,
                                        protocol::FrameTicket{9}));
  addWithShapes(seeds, "surface-forget-asked",
                protocol::encodeMessage(protocol::MessageKind::SurfaceForgetAsked, 0,
                                        protocol::SurfaceTicket{3}));
  // The same request is written twice, without and with a socket, so both forms of a start are in
  // the corpus with equal payloads.
  protocol::ClientStartRequest start{2, protocol::ClientIdentity{{}, 43, "camera-viewer"}};
  addWithShapes(seeds, "client-start",
                protocol::encodeMessage(protocol::MessageKind::ClientStart, 9, start));
  addWithShapes(seeds, "client-start-of-a-sink",
                protocol::encodeMessage(protocol::MessageKind::ClientStart, 9, start),
                {DescriptorKind::Socket});
  // Follows the pattern of the delivered frame: one payload with a memfd, with nothing, and with a
  // pipe in the memfd's place.
  protocol::SinkBufferMessage buffer{8, 12, 4, aFrame()};
  addWithShapes(seeds, "sink-buffer",
                protocol::encodeMessage(protocol::MessageKind::SinkBufferSent, 0, buffer),
                {DescriptorKind::SealedMemfd});
  addWithShapes(seeds, "sink-buffer-by-id",
                protocol::encodeMessage(protocol::MessageKind::SinkBufferSent, 0, buffer));
  addWithShapes(seeds, "sink-buffer-pipe",
                protocol::encodeMessage(protocol::MessageKind::SinkBufferSent, 0, buffer),
                {DescriptorKind::Pipe});
  addWithShapes(seeds, "needs-approval",
                protocol::encodeMessage(protocol::MessageKind::ExtensionNeedsApproval, 0,
                                        platform::protocol::ExtensionRequestToken{1}));
  return seeds;
}

}  // namespace

// The order of the arguments matters, as nothing checks which folder belongs to which decoder. A
// wrong number of them ends the program with 2 before a folder is created.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seed_writer CAMERAD_CORPUS_DIR CLIENT_CORPUS_DIR\n");
    return 2;
  }
  write(argv[1], cameradSeeds());
  write(argv[2], clientSeeds());
  return 0;
}
