/*
 * Tests for parseJpsPacket and generateJpsPacket, run against a Context built from a config with
 * jitter buffer size 10 and a logger writing into a CapturingSink. A datagram is an eight-byte
 * header (packet number, vocoder, a zero byte, frame count, status with COR in the low bit, three
 * zero bytes), followed by 800 mu-law bytes. Parsing returns a ParsedPacket whose packet is set
 * only for well-formed audio with COR set and whose err is set only for malformed audio with COR
 * set. Everything else is dropped silently or with a log line. Generating writes the header with
 * the context's packet number, which then advances.
 */
#include "bridge/jps/jps_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/jps/g711.h"
#include "test_support.h"

namespace bridge::jps {
namespace {

using testing::CapturingSink;

class JpsPacketTest : public ::testing::Test {
 protected:
  JpsPacketTest() {
    config_.jitter_buffer_size = 10;
    // ctx_ is built in the constructor body, after config_, state_ and sink_ have been
    // initialized. Every test reads the parser's log lines back from sink_.
    ctx_ = std::make_unique<Context>(config_, Timing{}, state_, logging::Logger(sink_), nullptr);
  }

  static std::vector<std::uint8_t> Datagram(std::size_t len, std::uint8_t vocoder,
                                            std::uint8_t frames, std::uint8_t status) {
    // Fills any payload with 0x80 and sets packet number 7 plus the given header fields. Each
    // header byte is written only when len reaches it, so short datagrams can be built too.
    std::vector<std::uint8_t> bytes(len, 0x80);
    if (len > 0)
      bytes[0] = 7;
    if (len > 1)
      bytes[1] = vocoder;
    if (len > 2)
      bytes[2] = 0;
    if (len > 3)
      bytes[3] = frames;
    if (len > 4)
      bytes[4] = status;
    for (std::size_t i = 5; i < std::min<std::size_t>(len, 8); ++i)
      bytes[i] = 0;
    return bytes;
  }

  ParsedPacket Parse(const std::vector<std::uint8_t>& bytes) {
    return parseJpsPacket(*ctx_, bytes);
  }

  config::JpsConfig config_;
  ClientState state_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::unique_ptr<Context> ctx_;
};

TEST_F(JpsPacketTest, EightBytesWithoutFramesIsAKeepaliveWhateverElseTheyHold) {
  // An eight-byte datagram with frame count 0 is a keep-alive whatever its status and vocoder: no
  // packet, no error and no log line.
  for (std::uint8_t status : {0x00, 0x01, 0xFF}) {
    for (std::uint8_t vocoder : {0, 5, 9}) {
      ParsedPacket parsed = Parse(Datagram(8, vocoder, 0, status));
      EXPECT_FALSE(parsed.packet);
      EXPECT_FALSE(parsed.err);
    }
  }
  EXPECT_TRUE(sink_->Entries().empty());
}

TEST_F(JpsPacketTest, ShortCorClearPacketIsLoggedButAccepted) {
  // With status 0x00 (COR clear), a wrong length and a wrong vocoder or frame count are each
  // logged on a separate line, but no error is returned. The two lines show that both checks run.
  ParsedPacket parsed = Parse(Datagram(8, 4, 3, 0x00));
  EXPECT_FALSE(parsed.packet);
  EXPECT_FALSE(parsed.err);
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            "Bad JPS packet: len=8, packetNum=7, vocoder=4, frames=3, status=0x00, "
            "reason=COR=0: Bad packet length 8 (expected 808)\n");
  EXPECT_EQ(entries[1],
            "Bad JPS packet: len=8, packetNum=7, vocoder=4, frames=3, status=0x00, "
            "reason=COR=0: Unexpected vocoder 4 or frames count 3\n");
}

TEST_F(JpsPacketTest, CorClearPacketWithRightFormatLogsOnlyItsLength) {
  // Status 0x02 still counts as COR clear, as the logged COR=0 shows, so only the low bit matters.
  // Vocoder 5 with 5 frames passes the format check, leaving just the length line.
  ParsedPacket parsed = Parse(Datagram(8, 5, 5, 0x02));
  EXPECT_FALSE(parsed.packet);
  EXPECT_FALSE(parsed.err);
  ASSERT_EQ(sink_->Entries().size(), 1u);
  EXPECT_EQ(sink_->Count("status=0x02, reason=COR=0: Bad packet length 8 (expected 808)"), 1);
}

TEST_F(JpsPacketTest, FullCorClearPacketIsTheQuietEndOfAMessage) {
  // 808 bytes is the header plus 800 code words; with COR clear such a packet yields neither audio
  // nor a log line.
  ParsedPacket parsed = Parse(Datagram(808, 5, 5, 0x00));
  EXPECT_FALSE(parsed.packet);
  EXPECT_FALSE(parsed.err);
  EXPECT_TRUE(sink_->Entries().empty());
}

TEST_F(JpsPacketTest, ShortDatagramsUseTheLongOrShortLogLine) {
  // Datagrams shorter than eight bytes are logged and dropped without error. From five bytes up
  // the log line shows the header fields present; below that it shows only the length.
  EXPECT_FALSE(Parse(Datagram(5, 5, 5, 0x01)).err);
  EXPECT_FALSE(Parse(Datagram(4, 5, 5, 0x01)).err);
  EXPECT_FALSE(Parse({}).err);
  const auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0],
            "Bad JPS packet: len=5, packetNum=7, vocoder=5, frames=5, status=0x01, "
            "reason=Short packet length 5 (expected at least 8)\n");
  EXPECT_EQ(entries[1],
            "Bad JPS packet: len=4, reason=Short packet length 4 (expected at least 8)\n");
  EXPECT_EQ(entries[2],
            "Bad JPS packet: len=0, reason=Short packet length 0 (expected at least 8)\n");
}

TEST_F(JpsPacketTest, AudioPacketDecodesToEightHundredMonoSamples) {
  auto bytes = Datagram(808, 5, 5, 0x01);
  // Each payload byte becomes one sample: 0x00, 0xFF, the 0x80 filler and 0x9F decode to -32124,
  // 0, 32124 and 8316, matching DecodeMulaw.
  bytes[8] = 0x00;
  bytes[9] = 0xFF;
  bytes[807] = 0x9F;
  ParsedPacket parsed = Parse(bytes);
  ASSERT_FALSE(parsed.err);
  ASSERT_TRUE(parsed.packet);
  EXPECT_EQ(parsed.packet->GetSampleRate(), 8000);
  EXPECT_EQ(parsed.packet->GetChannelsNum(), 1);
  const auto& data = parsed.packet->GetData();
  ASSERT_EQ(data.size(), 800u);
  EXPECT_EQ(data[0], -32124);
  EXPECT_EQ(data[1], 0);
  EXPECT_EQ(data[2], 32124);
  EXPECT_EQ(data[799], 8316);
  EXPECT_TRUE(sink_->Entries().empty());
}

struct RejectCase {
  std::size_t len;
  std::uint8_t vocoder;
  std::uint8_t frames;
  const char* error;
  const char* reason;
};

TEST_F(JpsPacketTest, MalformedAudioPacketsAreRejected) {
  // With COR set, a bad vocoder or frame count gives "audio format is not supported" and a bad
  // length gives "not a JPS packet". Each case also logs exactly one reason line.
  const RejectCase cases[] = {
      {808, 4, 5, "audio format is not supported", "reason=Unexpected vocoder 4 or frames count 5"},
      {808, 5, 4, "audio format is not supported", "reason=Unexpected vocoder 5 or frames count 4"},
      {700, 5, 5, "not a JPS packet", "reason=Bad packet length 700 (expected 808)"},
      {809, 5, 5, "not a JPS packet", "reason=Bad packet length 809 (expected 808)"},
      {8, 5, 5, "not a JPS packet", "reason=Bad packet length 8 (expected 808)"},
  };
  for (const auto& c : cases) {
    ParsedPacket parsed = Parse(Datagram(c.len, c.vocoder, c.frames, 0x01));
    EXPECT_FALSE(parsed.packet);
    EXPECT_EQ(parsed.err.message(), c.error) << c.len;
    EXPECT_EQ(sink_->Count(c.reason), 1) << c.reason;
  }
}

TEST_F(JpsPacketTest, KeepaliveIsTheBareHeader) {
  // A null PCM packet produces a keep-alive: the current number, vocoder 5 and zero frames. The
  // number then advances from 42 to 43.
  ctx_->packetNum = 42;
  EXPECT_EQ(generateJpsPacket(*ctx_, nullptr),
            (std::vector<std::uint8_t>{42, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ctx_->packetNum, 43);
}

TEST_F(JpsPacketTest, AudioPacketCarriesHeaderAndEncodedSamples) {
  std::vector<std::int16_t> samples(800, 16);
  // After the header (number 0, vocoder 5, 0, 5 frames, COR set), samples go through
  // EncodeJpsSample: 0, -32768, 16 and 32767 become 0xFF, 0x1F, 0xFE and 0x9F.
  samples[0] = 0;
  samples[1] = -32768;
  samples[799] = 32767;
  const auto bytes = generateJpsPacket(*ctx_, core::NewPcmPacket(samples, 1, 8000));
  ASSERT_EQ(bytes.size(), 808u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<std::uint8_t>{0, 5, 0, 5, 0x01, 0, 0, 0}));
  EXPECT_EQ(bytes[8], 0xFF);
  EXPECT_EQ(bytes[9], 0x1F);
  EXPECT_EQ(bytes[10], 0xFE);
  EXPECT_EQ(bytes[807], 0x9F);
}

TEST_F(JpsPacketTest, PacketWithoutSamplesStillCarriesFramesAndCor) {
  // An empty PCM packet still gets the full audio header, but nothing pads its payload out to 800
  // bytes.
  const auto bytes = generateJpsPacket(*ctx_, core::NewPcmPacket({}, 1, 8000));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 5, 0, 5, 0x01, 0, 0, 0}));
}

TEST_F(JpsPacketTest, PacketNumberWrapsAfter255) {
  for (int i = 0; i < 255; ++i) {
    // The number starts at 0 here, so 255 audio packets use 0 to 254; the next packet takes 255
    // and the one after wraps to 0.
    generateJpsPacket(*ctx_, core::NewPcmPacket(std::vector<std::int16_t>(800), 1, 8000));
  }
  EXPECT_EQ(generateJpsPacket(*ctx_, nullptr)[0], 255);
  EXPECT_EQ(generateJpsPacket(*ctx_, nullptr)[0], 0);
}

TEST_F(JpsPacketTest, EncodedAudioDecodesBackAtFourTimesTheLevel) {
  const std::vector<std::int16_t> samples(800, 8000);
  // EncodeJpsSample compresses 8000 >> 4 = 500 as the magnitude, and DecodeMulaw returns about
  // four times a code word's magnitude, so the level comes back near 2000.
  const auto bytes = generateJpsPacket(*ctx_, core::NewPcmPacket(samples, 1, 8000));
  ParsedPacket parsed = Parse(bytes);
  ASSERT_TRUE(parsed.packet);
  // 8000 is sent at a quarter of its level, and comes back within one quantisation step.
  EXPECT_NEAR(parsed.packet->GetData()[0], 2000, 64);
}

}  // namespace
}  // namespace bridge::jps
