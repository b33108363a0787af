/*
 * Unit tests for ClientContext, which numbers commands, writes logon, start_stream and stop_stream
 * as text through a WebSocketConnection, and keeps one buffered write request and one timeout
 * timer tagged with a phase. Further tests cover the rule for the Opus decode buffer size and the
 * Opus encoder and decoder themselves. FakeConnection stands in for the socket: it stores text and
 * binary messages, or refuses every Queue call. Each test builds a context on a fake, or on null
 * where nothing is written, calls its methods directly, and checks its public fields and the exact
 * JSON written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/vocly/client_context.h"
#include "bridge/vocly/opus_codec.h"
#include "bridge/vocly/stream_format.h"

namespace bridge::vocly {
namespace {

using namespace std::chrono_literals;

// Records what the context writes; can be told to fail writes.
class FakeConnection final : public WebSocketConnection {
 public:
  void Receive(Receiver) override {}
  void Resume() override {}
  // With fail set, every message is refused with "broken pipe" before anything is stored.
  // Otherwise binary frames go to binaries as bytes and text frames go to texts.
  base::Error Queue(WsMessage message) override {
    if (fail)
      return base::Error("broken pipe");
    if (message.binary) {
      binaries.emplace_back(message.data.begin(), message.data.end());
    } else {
      texts.push_back(std::move(message.data));
    }
    return {};
  }
  void Close() override {}

  bool fail = false;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
};

// Sine samples. With channels > 1 the index is divided by channels, so the interleaved samples of
// one frame share a value. 960 values at 16000 Hz mono is 60 ms.
core::PcmPacketPtr tone(int values, int rate, int channels = 1) {
  std::vector<std::int16_t> data(static_cast<std::size_t>(values));
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::int16_t>(6000 * std::sin(0.3 * static_cast<double>(i / channels)));
  }
  return core::NewPcmPacket(std::move(data), channels, rate);
}

// Wraps a packet in a PacketWrite with a new reply channel, so a test can later read what the
// context answered the writer.
PacketWrite request(core::PcmPacketPtr packet, bool force = false) {
  return PacketWrite{base::MakeReply<base::Error>(), std::move(packet), force};
}

// The guard is 1500 ms but lastStreamStartTs is left at its start value. The start passes and
// writes start_stream as seq 1. The request stays buffered while sendStreamId is still 0, the
// timer is armed, and command 1 is held as outstanding.
TEST(ClientContextTest, FirstStartOfAConnectionIsNeverHeldBack) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 1500);
  auto [err, code] = ctx.startStream(request(tone(960, 16000)), 20s);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(ws->texts.size(), 1u);
  EXPECT_EQ(ws->texts[0], R"({"seq":1,"command":"start_stream","type":"audio","codec":"opus",)"
                          R"("codec_header":"gD4BPA==","packet_duration":60})");
  EXPECT_TRUE(ctx.hasBufferedRequest());
  EXPECT_EQ(ctx.sendStreamId, 0);
  EXPECT_TRUE(ctx.timeoutTimer.has_value());
  EXPECT_TRUE(ctx.commands.Holds(1));
}

TEST(ClientContextTest, StreamGuardMeasuresFromThePreviousStart) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 1500);
  // The last start was 1000 ms ago and the guard is 1500 ms, so the start is refused with code
  // 3010 and nothing is written. The message gives the stored timestamp and the time elapsed since
  // it.
  ctx.lastStreamStartTs = ClientContext::nowUnixMs() - 1000;
  const std::int64_t last = ctx.lastStreamStartTs;
  auto [err, code] = ctx.startStream(request(tone(960, 16000)), 20s);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(code), 3010);
  const std::string prefix = "need a pause before starting the new stream: last transmission at " +
                             std::to_string(last) + ", stream guard delay is 1500ms (currently ";
  EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
  EXPECT_TRUE(err.message().ends_with("ms since last)"));
  EXPECT_TRUE(ws->texts.empty());
  EXPECT_FALSE(ctx.hasBufferedRequest());
  // Refusals do not move the start time.
  EXPECT_EQ(ctx.lastStreamStartTs, last);

  // A start 1500 ms ago, or a little more by the time of the check, reaches the guard and passes.
  ctx.lastStreamStartTs = ClientContext::nowUnixMs() - 1500;
  EXPECT_FALSE(ctx.startStream(request(tone(960, 16000)), 20s).first);
}

// With guard 0, three starts in a row all pass. The buffered request is cleared before each one,
// so every start begins from the same state.
TEST(ClientContextTest, ZeroGuardNeverRefuses) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 0);
  for (int i = 0; i < 3; ++i) {
    ctx.requestBuffered.reset();
    EXPECT_FALSE(ctx.startStream(request(tone(960, 16000)), 20s).first) << i;
  }
}

TEST(ClientContextTest, StartFailures) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 0);
  // The Opus encoder does not take 44100 Hz, so the start fails with code 3004 before anything is
  // written.
  auto [encErr, encCode] = ctx.startStream(request(tone(882, 44100)), 20s);
  ASSERT_TRUE(encErr);
  EXPECT_EQ(CodeOf(encCode), 3004);
  EXPECT_EQ(encErr.message(),
            "unable to create opus encoder: invalid argument sampleRate 44100 channels 1");

  // Encoding passes but the write fails, giving code 3006 with the connection's error inside the
  // message.
  ws->fail = true;
  auto [wsErr, wsCode] = ctx.startStream(request(tone(960, 16000)), 20s);
  ASSERT_TRUE(wsErr);
  EXPECT_EQ(CodeOf(wsCode), 3006);
  EXPECT_EQ(wsErr.message(), "failed to start stream: broken pipe");
  // The number was used although nothing was recorded.
  EXPECT_EQ(ctx.commands.LastSeq(), 1);
  EXPECT_EQ(ctx.commands.Size(), 0u);
}

// A forced start sets recoverSending. stopStream sends the current sendStreamId (set to 77 here),
// takes the next number, 2, and clears the mark.
TEST(ClientContextTest, StopCarriesTheCurrentIdAndClearsThePriorityMark) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 0);
  ASSERT_FALSE(ctx.startStream(request(tone(960, 16000), /*force=*/true), 20s).first);
  EXPECT_TRUE(ctx.recoverSending);
  ctx.sendStreamId = 77;
  ASSERT_FALSE(ctx.stopStream());
  EXPECT_FALSE(ctx.recoverSending);
  EXPECT_EQ(ws->texts.back(), R"({"command":"stop_stream","seq":2,"stream_id":77})");
  EXPECT_TRUE(ctx.commands.Holds(2));
}

// The reply channel is copied before the request is moved. The first flush answers it with the
// given error; the second finds no request and sends no second answer.
TEST(ClientContextTest, FlushAnswersTheBufferedRequestOnce) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 0);
  auto r = request(tone(960, 16000));
  auto reply = r.chResult;
  ASSERT_FALSE(ctx.startStream(std::move(r), 20s).first);
  ctx.FlushBufferedRequest(base::Error("disconnected"));
  EXPECT_FALSE(ctx.hasBufferedRequest());
  auto answer = reply->TryRecv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message(), "disconnected");
  ctx.FlushBufferedRequest(base::Error("again"));
  EXPECT_FALSE(reply->TryRecv());
}

// logon is the first command, so it is numbered 1; it arms the timer and is recorded as
// outstanding.
TEST(ClientContextTest, LogonIsNumberedOneAndArmsTheTimer) {
  auto ws = std::make_shared<FakeConnection>();
  ClientContext ctx(ws, 0);
  config::VoclyConfig settings;
  settings.username = "u";
  ASSERT_FALSE(ctx.sendLogon(settings, "v", false, 30s));
  EXPECT_TRUE(ws->texts[0].starts_with(R"({"seq":1,"command":"logon")"));
  EXPECT_TRUE(ctx.timeoutTimer.has_value());
  EXPECT_TRUE(ctx.commands.Holds(1));
}

// A context on null is enough, since only the timer is used. stopTimer with a phase stops the
// timer only if that phase is the armed one. Arming again replaces the phase, so after kOnline and
// then kStreamStart, stopping kOnline leaves the timer running. stopTimer() with no phase stops it
// whatever the phase and resets it to kNone.
TEST(ClientContextTest, TheTimerStopsOnlyForThePhaseItWasArmedFor) {
  using Phase = ClientContext::TimerPhase;
  ClientContext ctx(nullptr, 0);
  ctx.armTimer(Phase::kStreamStart, std::chrono::seconds(20));
  ctx.stopTimer(Phase::kOnline);
  ctx.stopTimer(Phase::kLogon);
  EXPECT_TRUE(ctx.timeoutTimer.has_value());
  ctx.stopTimer(Phase::kStreamStart);
  EXPECT_FALSE(ctx.timeoutTimer.has_value());

  ctx.armTimer(Phase::kOnline, std::chrono::seconds(30));
  ctx.armTimer(Phase::kStreamStart, std::chrono::seconds(20));
  ctx.stopTimer(Phase::kOnline);
  EXPECT_TRUE(ctx.timeoutTimer.has_value());
  ctx.stopTimer();
  EXPECT_FALSE(ctx.timeoutTimer.has_value());
  EXPECT_EQ(ctx.timerPhase, Phase::kNone);
}

// Values are rate × channels × min(2 × duration, 120 ms). For example, 16000 Hz mono at 60 ms
// gives 120 ms, or 1920 values. 8000 Hz at 20 ms gives 40 ms, or 320 values. 255 ms and 510 ms
// both cap at 120 ms: 5760 values mono and 11520 stereo at 48000 Hz.
TEST(DecodeBufferTest, SizeRule) {
  struct Case {
    OpusStreamFormat format;
    std::size_t values;
  };
  const std::vector<Case> cases = {
      {{16000, 1, 60}, 1920},
      {{8000, 1, 20}, 320},
      {{48000, 2, 40}, 7680},
      // Longer than any Opus packet can be: capped at 120 ms.
      {{48000, 1, 255}, 5760},
      {{48000, 2, 510}, 11520},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeBufferValues(c.format), c.values)
        << c.format.sampleRate << "/" << c.format.channelsNum << "/" << c.format.duration;
  }
}

// A 60 ms packet encoded at 16000 Hz mono decodes to 960 values in the 1920-value buffer announced
// for 60 ms frames.
TEST(OpusCodecTest, DecodesIntoTheAnnouncedBufferAndRefusesLongerPackets) {
  auto encoder = OpusStreamEncoder::Create(16000, 1);
  ASSERT_TRUE(encoder);
  const auto packet = tone(960, 16000);
  auto encoded = encoder->Encode(packet->GetData());
  ASSERT_TRUE(encoded);
  EXPECT_LE(encoded->size(), 960u);

  auto decoder = OpusStreamDecoder::Create(16000, 1);
  ASSERT_TRUE(decoder);
  auto decoded = decoder->Decode(*encoded, decodeBufferValues({16000, 1, 60}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 960u);
  // The same 60 ms packet in a stream announced with 20 ms frames does not fit its buffer.
  const auto tooLong = decoder->Decode(*encoded, decodeBufferValues({16000, 1, 20}));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "buffer too small");
  // An empty input is refused with its own message; arbitrary bytes are refused as well.
  const auto empty = decoder->Decode({}, 1920);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no data supplied");
  const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(decoder->Decode(garbage, 1920));
}

// Creation fails for a rate or channel count that libopus refuses, including negative and huge
// rates. An encoder refuses empty input, and it refuses 336 samples, which at 16000 Hz is 21 ms.
TEST(OpusCodecTest, RefusesWhatLibopusRefuses) {
  EXPECT_FALSE(OpusStreamEncoder::Create(44100, 1));
  EXPECT_FALSE(OpusStreamEncoder::Create(16000, 3));
  EXPECT_FALSE(OpusStreamDecoder::Create(16000, 0));
  EXPECT_FALSE(OpusStreamDecoder::Create(-8000, 1));
  EXPECT_FALSE(OpusStreamDecoder::Create(std::int64_t{1} << 40, 1));
  auto encoder = OpusStreamEncoder::Create(16000, 1);
  ASSERT_TRUE(encoder);
  EXPECT_FALSE(encoder->Encode({}));
  // 21 ms is not an Opus frame size.
  EXPECT_FALSE(encoder->Encode(tone(336, 16000)->GetData()));
}

}  // namespace
}  // namespace bridge::vocly
