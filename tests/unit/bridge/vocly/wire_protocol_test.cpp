#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/vocly/audio_packet.h"
#include "bridge/vocly/base64.h"
#include "bridge/vocly/command_registry.h"
#include "bridge/vocly/commands.h"
#include "bridge/vocly/response.h"
#include "bridge/vocly/stream_format.h"

namespace bridge::vocly {
namespace {

config::VoclyConfig settings() {
  config::VoclyConfig s;
  s.username = "radio1";
  s.password = "p\"w";
  s.channel = "Dispatch";
  return s;
}

TEST(CommandsTest, LogonWithoutTokenWritesEveryMemberInOrder) {
  EXPECT_EQ(LogonJson(1, settings(), "1.28.1", false),
            R"({"seq":1,"command":"logon","username":"radio1","password":"p\"w",)"
            R"("channel":"Dispatch","auth_token":"","platform_type":"radio gateway",)"
            R"("platform_name":"bridge","version":"1.28.1"})");
}

TEST(CommandsTest, LogonInCheckModeCarriesTokenAndSelfCheck) {
  config::VoclyConfig s = settings();
  s.token = "tok";
  EXPECT_EQ(LogonJson(7, s, "", true),
            R"({"seq":7,"command":"logon","username":"radio1","password":"p\"w",)"
            R"("channel":"Dispatch","auth_token":"tok","platform_type":"self-check",)"
            R"("platform_name":"bridge","version":""})");
}

TEST(CommandsTest, StartStreamOfMonoSixtyMillisecondPacket) {
  EXPECT_EQ(StartStreamJson(2, outgoingStreamFormat(960, 16000, 1)),
            R"({"seq":2,"command":"start_stream","type":"audio","codec":"opus",)"
            R"("codec_header":"gD4BPA==","packet_duration":60})");
}

TEST(CommandsTest, StopStreamPutsCommandFirst) {
  EXPECT_EQ(StopStreamJson(3, 77), R"({"command":"stop_stream","seq":3,"stream_id":77})");
  EXPECT_EQ(StopStreamJson(4, 0), R"({"command":"stop_stream","seq":4,"stream_id":0})");
}

struct FormatCase {
  std::size_t values;
  int rate;
  int channels;
  std::vector<std::uint8_t> header;
  std::string base64;
  std::int64_t packetDuration;
};

TEST(StreamFormatTest, OutgoingHeaderAndPacketDuration) {
  const std::vector<FormatCase> cases = {
      {960, 16000, 1, {0x80, 0x3E, 0x01, 0x3C}, "gD4BPA==", 60},
      {1920, 16000, 2, {0x80, 0x3E, 0x01, 0x3C}, "gD4BPA==", 120},
      {960, 48000, 1, {0x80, 0xBB, 0x01, 0x14}, "gLsBFA==", 20},
      // 100 ms at 8000 Hz; 333 values at 16000 Hz cut 20.8 ms down to 20.
      {800, 8000, 1, {0x40, 0x1F, 0x01, 0x64}, "QB8BZA==", 100},
      {333, 16000, 1, {0x80, 0x3E, 0x01, 0x14}, "gD4BFA==", 20},
      // 300 ms does not fit a byte: its low 8 bits are sent, the duration is not cut.
      {2400, 8000, 1, {0x40, 0x1F, 0x01, 0x2C}, "QB8BLA==", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.values << " values at " << c.rate << "/" << c.channels);
    const auto f = outgoingStreamFormat(c.values, c.rate, c.channels);
    EXPECT_EQ(std::vector<std::uint8_t>(f.header.begin(), f.header.end()), c.header);
    EXPECT_EQ(f.codecHeader, c.base64);
    EXPECT_EQ(f.packetDuration, c.packetDuration);
  }
}

TEST(StreamFormatTest, OutgoingFormatOfUnusableRateHasZeroDuration) {
  EXPECT_EQ(outgoingStreamFormat(960, 0, 1).packetDuration, 0);
  EXPECT_EQ(outgoingStreamFormat(960, 16000, 0).packetDuration, 0);
}

struct IncomingCase {
  std::string header;
  std::int64_t packetDuration;
  std::optional<OpusStreamFormat> expected;
};

TEST(StreamFormatTest, IncomingFormat) {
  const std::vector<IncomingCase> cases = {
      {"gD4BFA==", 40, OpusStreamFormat{16000, 2, 40}},
      {"gD4BFA==", 20, OpusStreamFormat{16000, 1, 20}},
      {"gD4BPA==", 60, OpusStreamFormat{16000, 1, 60}},
      // Three frames of 20 ms, mono: 60 / 20 / 3.
      {EncodeBase64(std::vector<std::uint8_t>{0x80, 0xBB, 3, 20}), 60,
       OpusStreamFormat{48000, 1, 60}},
      // Extra header bytes are ignored.
      {EncodeBase64(std::vector<std::uint8_t>{0x80, 0x3E, 1, 60, 9, 9}), 60,
       OpusStreamFormat{16000, 1, 60}},
      {"", 60, std::nullopt},
      {"gD4BPA==", 0, std::nullopt},
      {"gD4BPA", 60, std::nullopt},    // padding required
      {"gD4B*A==", 60, std::nullopt},  // not Base64
      {EncodeBase64(std::vector<std::uint8_t>{0x80, 0x3E, 1}), 60, std::nullopt},
      {EncodeBase64(std::vector<std::uint8_t>{0x80, 0x3E, 0, 60}), 60, std::nullopt},
      {EncodeBase64(std::vector<std::uint8_t>{0x80, 0x3E, 1, 0}), 60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.header << "' " << c.packetDuration);
    ResponseJson event;
    event.command = "on_stream_start";
    event.codec_header = c.header;
    event.packet_duration = c.packetDuration;
    const auto format = parseOpusStreamFormat(event);
    ASSERT_EQ(format.has_value(), c.expected.has_value());
    if (format) {
      EXPECT_EQ(format->sampleRate, c.expected->sampleRate);
      EXPECT_EQ(format->channelsNum, c.expected->channelsNum);
      EXPECT_EQ(format->duration, c.expected->duration);
    }
  }
}

TEST(ResponseTest, DecodesEveryListedMember) {
  const auto r = parseResponse(
      R"({"command":"on_stream_start","seq":0,"codec":"opus","codec_header":"gD4BPA==",)"
      R"("packet_duration":60,"success":true,"stream_id":77,"refresh_token":"r",)"
      R"("status":"online","error":"e","channel":"Dispatch","extra":{"x":[1,2]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "on_stream_start");
  EXPECT_EQ(r->codec, "opus");
  EXPECT_EQ(r->codec_header, "gD4BPA==");
  EXPECT_EQ(r->packet_duration, 60);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->stream_id, 77);
  EXPECT_EQ(r->refresh_token, "r");
  EXPECT_EQ(r->status, "online");
  EXPECT_EQ(r->error, "e");
  EXPECT_EQ(r->channel, "Dispatch");
}

TEST(ResponseTest, AbsentAndNullMembersKeepZeroValues) {
  for (const char* text : {"{}", R"({"seq":null,"success":null,"error":null})"}) {
    SCOPED_TRACE(text);
    const auto r = parseResponse(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 0);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "");
    EXPECT_EQ(r->command, "");
  }
}

TEST(ResponseTest, RejectsWhatIsNotAnObjectOfTheRecordsShape) {
  const std::vector<std::string> rejected = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      "42",
      "null",
      R"({"seq":1.5})",
      R"({"seq":2.0})",
      R"({"seq":1e2})",
      R"({"seq":"3"})",
      R"({"seq":18446744073709551615})",
      R"({"success":"true"})",
      R"({"status":1})",
      R"({"stream_id":-1.0})",
      R"({"command":"x"} trailing)",
      std::string("\x01\x00\x00\x00\x4D\x00\x00\x00\x01\xFC\xFF", 11),
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseResponse(text));
  }
}

TEST(ResponseTest, NegativeIntegersAreIntegers) {
  const auto r = parseResponse(R"({"seq":-3,"stream_id":-1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, -3);
  EXPECT_EQ(getStreamId(*r), 0);
}

TEST(ResponseTest, StreamIdNeedsSuccessAndPositiveId) {
  struct Case {
    bool success;
    std::int64_t id;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{true, 77, 77}, {false, 77, 0}, {true, 0, 0}}) {
    ResponseJson r;
    r.success = c.success;
    r.stream_id = c.id;
    EXPECT_EQ(getStreamId(r), c.expected) << c.success << " " << c.id;
  }
}

TEST(ResponseTest, GetErrorOnlyForNonEmptyText) {
  ResponseJson r;
  EXPECT_FALSE(getError(r));
  r.error = "channel is not ready";
  ASSERT_TRUE(getError(r));
  EXPECT_EQ(getError(r).message(), "channel is not ready");
}

TEST(ResponseTest, ErrorClasses) {
  struct Case {
    std::string error;
    bool auth;
    bool channel;
  };
  const std::vector<Case> cases = {
      {"not authorized", true, false},
      {"invalid username", true, false},
      {"invalid password", true, false},
      {"brute force", true, false},
      {"not enough params", true, false},
      {"wrong network", true, false},
      {"invalid credentials", true, false},
      {"suspended", true, false},
      {"Invalid password", false, false},
      {"invalid password ", false, false},
      {"already logged in", false, false},
      {"", false, false},
      {"channel not found:", false, true},
      {"channel not found: Dispatch", false, true},
      {"Channel not found: Dispatch", false, false},
      {"channel not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ResponseJson r;
    r.error = c.error;
    EXPECT_EQ(isAuthError(r), c.auth);
    EXPECT_EQ(isChannelVerificationError(r), c.channel);
  }
}

TEST(ResponseTest, ChannelVerificationDetailKeepsLeadingBlank) {
  ResponseJson r;
  r.error = "channel not found: Dispatch";
  std::string detail;
  ASSERT_TRUE(isChannelVerificationError(r, &detail));
  EXPECT_EQ(detail, " Dispatch");
}

TEST(CommandRegistryTest, NumbersStartAtOneAndStayUsedOnFailure) {
  CommandRegistry registry;
  EXPECT_EQ(registry.Next(), 1);
  registry.Record(1, "logon");
  EXPECT_EQ(registry.Next(), 2);  // written with an error: not recorded
  EXPECT_EQ(registry.Next(), 3);
  EXPECT_FALSE(registry.Holds(2));
  EXPECT_EQ(registry.Take(1), "logon");
  EXPECT_EQ(registry.Take(1), std::nullopt);
}

TEST(CommandRegistryTest, AResponseClearsCommandsMoreThanFiftyBelowIt) {
  CommandRegistry registry;
  for (int s = 1; s <= 9; ++s)
    registry.Record(registry.Next(), "start_stream");
  while (registry.LastSeq() < 60)
    registry.Next();
  registry.Record(60, "stop_stream");
  EXPECT_EQ(registry.Take(60), "stop_stream");
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(registry.Take(5), std::nullopt);
}

TEST(CommandRegistryTest, CleanupBoundaryIsStrict) {
  CommandRegistry registry;
  registry.Record(9, "a");
  registry.Record(10, "b");
  registry.Record(61, "c");
  registry.Record(60, "d");
  EXPECT_EQ(registry.Take(60), "d");
  // 9 + 50 < 60 is removed; 10 + 50 < 60 is not; later numbers stay.
  EXPECT_FALSE(registry.Holds(9));
  EXPECT_TRUE(registry.Holds(10));
  EXPECT_TRUE(registry.Holds(61));
}

TEST(CommandRegistryTest, ZeroAndUnknownNumbersAreEvents) {
  CommandRegistry registry;
  registry.Record(registry.Next(), "logon");
  EXPECT_EQ(registry.Take(0), std::nullopt);
  EXPECT_EQ(registry.Take(2), std::nullopt);
  EXPECT_TRUE(registry.Holds(1));
}

TEST(AudioPacketTest, BuildsHeaderBigEndian) {
  const std::vector<std::uint8_t> opus = {0xAA, 0xBB};
  EXPECT_EQ(buildAudioPacket(77, 1, opus),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0x4D, 0, 0, 0, 1, 0xAA, 0xBB}));
  EXPECT_EQ(buildAudioPacket(0x01020304, 0xFFFFFFFF, {}),
            (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(AudioPacketTest, SplitsAtNineBytes) {
  const std::vector<std::uint8_t> eight = {1, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_FALSE(splitAudioPacket(eight));
  const std::vector<std::uint8_t> nine = {7, 0, 0, 1, 0, 0, 0, 0, 3};
  const auto view = splitAudioPacket(nine);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->streamId, 256u);
  EXPECT_EQ(view->packetId, 3u);
  EXPECT_TRUE(view->opus.empty());
}

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << n;
  }
  EXPECT_EQ(DecodeBase64("gD4B\r\nPA=="), (std::vector<std::uint8_t>{0x80, 0x3E, 1, 0x3C}));
  for (const char* bad : {"gD4BPA=", "gD4BP===", "gD=BPA==", "gD4BPA==gD4B", "gD4 BPA="}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace bridge::vocly
