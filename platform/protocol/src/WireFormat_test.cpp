/*
 * Checks the payload codec from both sides: what the writer and the message encoders produce must
 * decode to the same values, and damaged bytes must be refused. Most refusal tests build a valid
 * payload first and then cut, extend or alter it, so that the damage alone explains the refusal.
 * Other tests cover size limits, UUID text and the table of message kinds.
 */
#include "protocol/WireFormat.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <gtest/gtest.h>

#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace platform::protocol {
namespace {

// Builds a request with one device, one stream and one format, so each nested list has an entry
// and the truncation test also cuts inside the innermost fields.
PublishRequest samplePublish() {
  PublishRequest request;
  request.providerToken = 7;
  request.providerName = "Provider";
  PublishedDevice device;
  device.name = "Camera";
  device.uuid = Uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  device.manufacturer = "Maker";
  device.model = "Model";
  device.transportType = FourCC("virt");
  PublishedStream stream;
  stream.name = "Out";
  stream.direction = StreamDirection::Sink;
  stream.scopeOverride = {kCMIODevicePropertyScopeInput, kCMIODevicePropertyScopeOutput};
  stream.formats.push_back({FourCC("BGRA"), 1280, 720, CMTimeMake(1, 30), CMTimeMake(1, 30)});
  device.streams.push_back(stream);
  request.devices.push_back(device);
  return request;
}

TEST(PayloadCodec, RoundTripsEveryFieldType) {
  PayloadWriter out;
  // The values have distinct bytes or a sign, so a swapped byte order, a wrong width or a lost
  // sign would show up in the reads below.
  out.u8(0xAB).u16(0xBEEF).u32(0xDEADBEEF).u64(0x0123456789ABCDEFull).i32(-5).i64(-6);
  // The é takes two bytes in UTF-8, so the string's length prefix is 6, not 5.
  out.boolean(true).string("héllo").uuid(Uuid{0xFF});
  Payload bytes = out.take();

  PayloadReader in(bytes);
  // Reads must follow the order of the writes, since nothing in the bytes tells one field from
  // another.
  EXPECT_EQ(in.u8(), 0xAB);
  EXPECT_EQ(in.u16(), 0xBEEF);
  EXPECT_EQ(in.u32(), 0xDEADBEEFu);
  EXPECT_EQ(in.u64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(in.i32(), -5);
  EXPECT_EQ(in.i64(), -6);
  EXPECT_TRUE(in.boolean());
  EXPECT_EQ(in.string(), "héllo");
  EXPECT_EQ(in.uuid()[0], 0xFF);
  // Holds only if the reads consumed exactly what was written; a width mismatch would leave bytes
  // over or run out.
  EXPECT_TRUE(in.finished());
}

TEST(PayloadCodec, IntegersAreLittleEndian) {
  PayloadWriter out;
  out.u32(0x01020304);
  // The round trip would also pass if both sides were big-endian; only the raw bytes pin the
  // order.
  EXPECT_EQ(out.take(), (Payload{4, 3, 2, 1}));
}

TEST(PayloadCodec, PublishRequestRoundTrips) {
  PublishRequest request = samplePublish();
  Message message = encodeMessage(MessageKind::Publish, 3, request);
  PublishRequest decoded;
  ASSERT_TRUE(decodePayload(message, decoded));
  // Stops the test here if the list is empty, because the next line indexes its first element.
  ASSERT_EQ(decoded.devices.size(), 1u);
  const auto& stream = decoded.devices[0].streams.at(0);
  EXPECT_EQ(decoded.devices[0].uuid, request.devices[0].uuid);
  EXPECT_EQ(stream.name, "Out");
  EXPECT_EQ(stream.direction, StreamDirection::Sink);
  EXPECT_EQ(stream.scopeOverride, request.devices[0].streams[0].scopeOverride);
  EXPECT_EQ(stream.formats.at(0).width, 1280u);
  EXPECT_EQ(stream.formats.at(0).maxFrameDuration.timescale, 30);
}

// Every proper prefix of a valid payload must be refused, wherever it is cut.
TEST(PayloadCodec, EveryTruncationIsRefused) {
  Message message = encodeMessage(MessageKind::Publish, 0, samplePublish());
  // Starts at 0 for the empty payload and ends one byte short of the full size, which is the valid
  // case.
  for (size_t length = 0; length < message.payload.size(); ++length) {
    Message cut;
    cut.payload.assign(message.payload.begin(), message.payload.begin() + length);
    PublishRequest decoded;
    EXPECT_FALSE(decodePayload(cut, decoded)) << "accepted a payload cut at " << length;
  }
}

TEST(PayloadCodec, TrailingBytesAreRefused) {
  Message message = encodeMessage(MessageKind::DescribeObject, 0, ObjectRequest{5});
  // One extra zero byte after a complete request must fail, so decoding has to check that it
  // reached the end.
  message.payload.push_back(0);
  ObjectRequest decoded;
  EXPECT_FALSE(decodePayload(message, decoded));
}

TEST(PayloadCodec, StringLongerThanItsLimitIsRefused) {
  PayloadWriter out;
  // The writer gets the higher limit so that it emits an oversized string instead of cutting it.
  out.string(std::string(kMaxNameBytes + 1, 'x'), kMaxNameBytes + 1);
  Payload bytes = out.take();
  PayloadReader in(bytes);
  EXPECT_TRUE(in.string(kMaxNameBytes).empty());
  EXPECT_FALSE(in.ok());

  // A second reader is needed because the first one's failure sticks. The same bytes pass with a
  // limit one higher, so the limit alone caused the refusal.
  PayloadReader exact(bytes);
  EXPECT_EQ(exact.string(kMaxNameBytes + 1).size(), kMaxNameBytes + 1);
  EXPECT_TRUE(exact.finished());
}

TEST(PayloadCodec, WriterCutsStringsAtTheirLimit) {
  PayloadWriter out;
  out.string(std::string(300, 'y'), kMaxNameBytes);
  Payload bytes = out.take();
  PayloadReader in(bytes);
  EXPECT_EQ(in.string(kMaxNameBytes).size(), kMaxNameBytes);
  // Shows that the length prefix holds the cut length; a prefix of 300 would have failed the read.
  EXPECT_TRUE(in.finished());
}

// One row for count(): the number declared, how many bytes follow it, and whether the reader
// should accept it.
struct CountCase {
  const char* what;
  uint32_t declared;
  size_t bytesAfter;
  bool accepted;
};

// A declared count is checked against its maximum and against what the
// remaining bytes could hold, before anything is allocated for it.
TEST(PayloadCodec, CountsAreBoundedByLimitAndBytesLeft) {
  // With a maximum of 10 and 4 bytes per item, 3 items fit exactly into 12 bytes. The 11 items do
  // have their 44 bytes, so only the maximum refuses them. The 4 items would need 16 bytes but
  // have 12, so only the bytes left refuse them.
  const CountCase cases[] = {
      {"within both bounds", 3, 12, true},
      {"above the maximum", 11, 44, false},
      {"more items than bytes", 4, 12, false},
      {"huge count, no bytes", 0xFFFFFFFF, 0, false},
  };
  for (const auto& c : cases) {
    PayloadWriter out;
    out.u32(c.declared);
    for (size_t i = 0; i < c.bytesAfter; ++i) out.u8(0);
    Payload bytes = out.take();
    PayloadReader in(bytes);
    uint32_t count = in.count(10, 4);
    EXPECT_EQ(in.ok(), c.accepted) << c.what;
    if (!c.accepted) {
      // A refused count must read as zero, so that a caller looping over it before checking ok()
      // does nothing.
      EXPECT_EQ(count, 0u) << c.what;
    }
  }
}

// Replaces one byte of a valid payload; offset counts from the start of the payload.
struct ByteFlip {
  const char* what;
  size_t offset;
  uint8_t value;
};

// Enumerated fields accept only the values that exist.
TEST(PayloadCodec, OutOfRangeEnumerationsAreRefused) {
  // The name stays empty and so takes only its length prefix, which puts the direction at 1 + 4 +
  // 2 + 4 = 11. A name here would shift that offset.
  ObjectDescription stream;
  stream.type = ObjectType::Stream;
  stream.id = 40;
  stream.deviceId = 39;
  Message good = encodeMessage(MessageKind::Reply, 0, stream);
  const ByteFlip flips[] = {
      {"object type 0", 0, 0},
      {"object type 4", 0, 4},
      // type(1) id(4) name length(2) device id(4), then the direction.
      {"direction 2", 11, 2},
  };
  for (const auto& flip : flips) {
    Message bad;
    // Starts from the good bytes each time, so each case has a single wrong byte.
    bad.payload = good.payload;
    bad.payload.at(flip.offset) = flip.value;
    ObjectDescription decoded;
    EXPECT_FALSE(decodePayload(bad, decoded)) << flip.what;
  }
  ObjectDescription decoded;
  // The unaltered payload still decodes, so the refusals above come from the altered bytes.
  EXPECT_TRUE(decodePayload(good, decoded));

  protocol::ReplacementAnswerMessage answer;
  Message flag = encodeMessage(MessageKind::ExtensionReplacementAnswer, 0, answer);
  // The flag is a boolean on the wire, so 2 is out of range just as an unknown enumerator is.
  flag.payload.at(8) = 2;  // the token(8), then the flag
  EXPECT_FALSE(decodePayload(flag, answer));
}

TEST(PayloadCodec, ReplyCarriesABodyOnlyOnSuccess) {
  Message success = encodeReply(9, 0, ObjectIdList{{33, 36}});
  // Starts at a value that differs from the expected 0, so a decoder that never wrote the status
  // would be caught.
  int32_t status = -1;
  ObjectIdList list;
  ASSERT_TRUE(decodeReply(success, status, list));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list.ids, (std::vector<uint32_t>{33, 36}));
  EXPECT_EQ(success.requestId, 9u);

  Message failure = encodeReply(9, kCMIOHardwareBadObjectError, ObjectIdList{{33}});
  // A failure reply is still well formed: decoding succeeds and the error arrives in status, not
  // in the return value.
  ASSERT_TRUE(decodeReply(failure, status, list));
  EXPECT_EQ(status, kCMIOHardwareBadObjectError);

  // The kind is checked too: the same body under a kind other than Reply is no reply.
  Message notAReply = encodeMessage(MessageKind::ListDevices, 1, ObjectIdList{});
  EXPECT_FALSE(decodeReply(notAReply, status, list));
}

TEST(PayloadCodec, StatusReportStaysWithinOneMessage) {
  // 400 clients with names of full length are more than one message holds, so the encoder has to
  // leave some out. The result must still decode, with at least one client and fewer than 400.
  StatusReport report;
  for (int i = 0; i < 400; ++i) {
    report.clients.push_back(
        {static_cast<uint64_t>(i), i, std::string(kMaxNameBytes, 'p'), false, false, {1, 2, 3}});
  }
  Message message = encodeMessage(MessageKind::Reply, 0, report);
  EXPECT_LE(message.payload.size(), kMaxPayloadBytes);
  StatusReport decoded;
  ASSERT_TRUE(decodePayload(message, decoded));
  EXPECT_GT(decoded.clients.size(), 0u);
  EXPECT_LT(decoded.clients.size(), report.clients.size());
}

TEST(PayloadCodec, UuidTextIsCanonicalUpperCase) {
  // The first byte, 0x08, checks that a leading zero is kept, and bytes such as 0xCB check the
  // upper case.
  Uuid uuid{0x08, 0x72, 0xCB, 0x17, 0xB9, 0x47, 0x43, 0x8A,
            0xB9, 0xE9, 0xB2, 0xBB, 0x98, 0x89, 0xDB, 0xAD};
  EXPECT_EQ(uuidText(uuid), "0872CB17-B947-438A-B9E9-B2BB9889DBAD");
}

TEST(MessageKinds, OnlyDeclaredKindsAreKnown) {
  EXPECT_TRUE(messageKindInfo(static_cast<uint16_t>(MessageKind::FrameDelivered)).has_value());
  // The descriptor limit comes from the same table row: a delivered frame may bring one, a Hello
  // none.
  EXPECT_EQ(messageKindInfo(static_cast<uint16_t>(MessageKind::FrameDelivered))->maxFds, 1u);
  // A retired number is no kind.
  EXPECT_FALSE(messageKindInfo(35).has_value());
  EXPECT_EQ(messageKindInfo(static_cast<uint16_t>(MessageKind::Hello))->maxFds, 0u);
  EXPECT_FALSE(messageKindInfo(0).has_value());
  EXPECT_FALSE(messageKindInfo(999).has_value());
}

}  // namespace
}  // namespace platform::protocol
