/*
 * Exercises the JPS connector client against a FakeGateway on two loopback UDP ports, with scaled
 * timing. Each test adjusts config_ and a Timing, then starts the client with StartClient, or with
 * Connect to wait until it is ready. It then drives the client through WritePacket, where a null
 * packet ends the outgoing message, and through datagrams the gateway sends. Checks cover the
 * datagrams the gateway received, the packets and ends that reach the linked FakeClient through
 * the PacketReader, the last error code in the status snapshot, and the log lines the sink
 * captured. The fixture's destructor stops the client and waits for all service jobs to finish.
 */
#include "bridge/jps/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "test_support.h"

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;
using testing::CapturingSink;
using testing::FakeClient;
using testing::FakeGateway;
using testing::Received;
using testing::WaitUntil;

bool IsAudio(const Received& r) {
  // An audio datagram is 808 bytes, an 8-byte header plus the 800 payload bytes the pacing test
  // counts, with byte 4 set to 1. Keep-alives and end packets are bare 8-byte headers with byte 4
  // set to 0.
  return r.bytes.size() == 808 && r.bytes[4] == 0x01;
}
bool IsBareHeader(const Received& r) {
  return r.bytes.size() == 8 && r.bytes[4] == 0x00;
}

core::PcmPacketPtr Audio(std::size_t samples, std::int16_t value = 16) {
  // At 8000 samples per second, 160 samples are 20 ms and 800 samples are 100 ms, as the tests'
  // own comments use.
  return core::NewPcmPacket(std::vector<std::int16_t>(samples, value), 1, 8000);
}

class JpsClientTest : public ::testing::Test {
 protected:
  JpsClientTest() {
    clientPort_ = testing::FreeUdpPort();
    // The gateway port is drawn again until it differs from the client's, since both bind on
    // 127.0.0.1.
    do {
      gatewayPort_ = testing::FreeUdpPort();
    } while (gatewayPort_ == clientPort_);
    config_.id = "jps-test-id";
    config_.type = kConnectorType;
    config_.name = "JPS A";
    config_.remote_ip = "127.0.0.1";
    config_.remote_port = gatewayPort_;
    config_.local_ip = "127.0.0.1";
    config_.local_port = clientPort_;
    config_.jitter_buffer_size = 10;
    config_.is_full_duplex = false;
    // Registering destination_ on the reader is how incoming audio reaches the FakeClient whose
    // Packets and Ends the tests inspect.
    reader_->AddLinkedClient(destination_);
  }

  ~JpsClientTest() override {
    if (client_) {
      client_->Stop({});
      // Every test that started a client must leave no job running after Stop.
      EXPECT_TRUE(service_.Jobs.WaitFor(20s)) << "tasks still running after Stop";
    }
  }

  void StartClient(const Timing& timing = testing::ScaledTiming()) {
    client_ =
        NewClientWithTiming(service_, config_, reader_, "Link", timing, logging::Logger(sink_));
  }

  // Starts the gateway with keep-alives and waits until the client is connected.
  void Connect(const Timing& timing = testing::ScaledTiming()) {
    gateway_.emplace(gatewayPort_, clientPort_);
    gateway_->EnableKeepalives(true);
    StartClient(timing);
    // An ASSERT here only returns from Connect; the calling test continues after a failure.
    ASSERT_TRUE(WaitUntil([&] { return client_->StatusSnapshot().IsReady(); }));
  }

  int LastCode() { return client_->StatusSnapshot().GetLastError().Code; }
  std::string LastText() { return client_->StatusSnapshot().GetLastError().Err.message(); }

  std::vector<Received> ReceivedBy(const std::function<bool(const Received&)>& keep) {
    std::vector<Received> out;
    for (auto& r : gateway_->ReceivedSoFar()) {
      if (keep(r)) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Waits for the gateway to see the end packet of an outgoing message (a bare header right
  // after audio).
  bool WaitForEndPacket() {
    return WaitUntil([&] {
      const auto all = gateway_->ReceivedSoFar();
      // Starting at 1 lets each datagram be compared with the one before it; any audio followed
      // directly by a bare header counts.
      for (std::size_t i = 1; i < all.size(); ++i) {
        if (IsAudio(all[i - 1]) && IsBareHeader(all[i])) {
          return true;
        }
      }
      return false;
    });
  }

  std::uint16_t clientPort_ = 0;
  std::uint16_t gatewayPort_ = 0;
  config::ConnectorConfig config_;
  core::BridgeService service_{"test"};
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<FakeClient> destination_ = std::make_shared<FakeClient>();
  std::shared_ptr<core::PacketReader> reader_ = std::make_shared<core::PacketReader>();
  std::optional<FakeGateway> gateway_;
  std::shared_ptr<Client> client_;
};

TEST_F(JpsClientTest, NamesAndIdentity) {
  config_.name = "";
  config_.id = "";
  StartClient();
  EXPECT_EQ(client_->GetDisplayName(), "jps-roip");
  EXPECT_EQ(client_->GetType(), "jps-roip");
  EXPECT_TRUE(base::IsCanonicalUUID(client_->GetID()));
  EXPECT_FALSE(client_->IsFullDuplex());
}

TEST_F(JpsClientTest, WritePacketBeforeTheFirstConnectionIsRefused) {
  Timing timing = testing::ScaledTiming();
  timing.reconnectDelay = 10s;
  StartClient(timing);
  EXPECT_EQ(client_->WritePacket(Audio(160), false).message(), "Client is not ready");
  EXPECT_EQ(LastCode(), 1001);
  EXPECT_EQ(sink_->Count("Client is not ready"), 0);  // recorded, not logged
}

TEST_F(JpsClientTest, SilentGatewayGivesProbeAndBackoffSequence) {
  Timing timing = testing::ScaledTiming();
  timing.reconnectDelay = 100ms;
  timing.probeDuration = 100ms;
  timing.backoffUnit = 100ms;
  const auto start = std::chrono::system_clock::now();
  StartClient(timing);
  // Every failed probe records 2004 with its time: consecutive records are one back-off wait
  // plus one probe apart.
  std::vector<std::chrono::system_clock::time_point> records;
  // The poll records a time only when the code is 2004 and the time differs from the last one
  // recorded. Nine records give the eight gaps checked below.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto last = client_->StatusSnapshot().GetLastError();
        if (last.Code == 2004 && (records.empty() || last.Time != records.back())) {
          records.push_back(last.Time);
        }
        return records.size() >= 9;
      },
      60s));
  EXPECT_EQ(LastText(), "Remote client is offline");
  EXPECT_EQ(sink_->Count("Remote client is offline"), 0);
  // The first probe starts after reconnectDelay and fails after probeDuration, so the first record
  // can come no earlier than 200 ms, less a 5 ms tolerance.
  EXPECT_GE(records[0] - start, timing.reconnectDelay + timing.probeDuration - 5ms);
  // The connection loop reads the steady clock itself, so only the lower side of each wait is
  // checked: a busy machine can stretch a wait by any amount, never shorten it.
  const int expectedUnits[] = {1, 1, 2, 3, 5, 7, 10, 10};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(records[i + 1] - records[i]);
    // Removing the probe leaves the back-off wait. For example, i = 3 expects at least 3 × 100 − 5
    // = 295 ms.
    const auto wait = gap - timing.probeDuration;
    EXPECT_GE(wait, timing.backoffUnit * expectedUnits[i] - 5ms)
        << "wait " << i << " lasted " << wait.count() << " ms";
  }
}

TEST_F(JpsClientTest, SocketThatCannotBeOpenedCountsAsOfflineAndLogsTheDetail) {
  // The connector's local port is taken, so its socket cannot be bound.
  auto taken = UdpSocket::Open({"127.0.0.1", static_cast<std::uint16_t>(clientPort_)},
                               {"127.0.0.1", static_cast<std::uint16_t>(gatewayPort_)});
  ASSERT_TRUE(taken) << taken.error().message();
  Timing timing = testing::ScaledTiming();
  timing.reconnectDelay = 10ms;
  StartClient(timing);
  ASSERT_TRUE(sink_->WaitFor("Failed to connect: "));
  ASSERT_TRUE(WaitUntil([&] { return LastCode() == 2004; }));
  EXPECT_EQ(LastText(), "Remote client is offline");
  // The detail stays in the log line, with its own code.
  const auto entries = sink_->Entries();
  const auto detail = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.find("Failed to connect: ") != std::string::npos;
  });
  ASSERT_NE(detail, entries.end());
  EXPECT_TRUE(detail->starts_with("[e] Failed to connect: ")) << *detail;
  // The log line carries code 2003, while the status records the failure as 2004.
  EXPECT_TRUE(detail->ends_with(" :  2003\n")) << *detail;
}

TEST_F(JpsClientTest, ConnectsClearsTheOfflineErrorAndSendsNumberedKeepalives) {
  gateway_.emplace(gatewayPort_, clientPort_);
  StartClient();
  // The gateway socket exists but stays silent, so the client first records 2004. Enabling
  // keep-alives then lets it connect and clears the code to 0.
  ASSERT_TRUE(WaitUntil([&] { return LastCode() == 2004; }));
  gateway_->EnableKeepalives(true);
  ASSERT_TRUE(WaitUntil([&] { return client_->StatusSnapshot().IsReady(); }));
  EXPECT_TRUE(client_->IsReady());
  EXPECT_EQ(LastCode(), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBy(IsBareHeader).size() >= 3; }));
  const auto keepalives = ReceivedBy(IsBareHeader);
  for (std::size_t i = 0; i < keepalives.size(); ++i) {
    // Keep-alives are numbered from 0 in send order in byte 0, with byte 1 set to 5 and the rest
    // zero.
    EXPECT_EQ(keepalives[i].bytes,
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 5, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(sink_->WaitFor("Connected"));
  // Each address line is logged once for the one connection made.
  EXPECT_EQ(sink_->Count("Sending to 127.0.0.1:" + std::to_string(gatewayPort_)), 1);
  EXPECT_EQ(sink_->Count("Receiving from 127.0.0.1:" + std::to_string(clientPort_)), 1);
}

TEST_F(JpsClientTest, ReadDeadlineEndsTheConnectionAndTheClientReconnects) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 500ms;
  Connect(timing);
  gateway_->EnableKeepalives(false);
  ASSERT_TRUE(sink_->WaitFor("Disconnected"));
  // Silence past the 500 ms read deadline logs one i/o timeout, then the connection is closed.
  EXPECT_EQ(sink_->Count("i/o timeout"), 1);
  EXPECT_EQ(sink_->Count("Closing connection:"), 1);
  gateway_->EnableKeepalives(true);
  ASSERT_TRUE(WaitUntil([&] { return sink_->Count("Connected") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return client_->StatusSnapshot().IsReady(); }));
}

TEST_F(JpsClientTest, VanishedGatewayEndsTheConnectionBeforeTheReadDeadline) {
  Timing timing = testing::ScaledTiming();
  // With a 60 s deadline, a disconnect within 30 s can only come from the refused sends.
  timing.timeoutDuration = 60s;
  Connect(timing);
  gateway_.reset();  // its port now refuses the keep-alives
  ASSERT_TRUE(sink_->WaitFor("Disconnected", 30s));
  EXPECT_EQ(sink_->Count("refused"), 1);
  EXPECT_FALSE(client_->StatusSnapshot().IsReady());
}

TEST_F(JpsClientTest, ShortMessageGivesOneAudioPacketAndTheEndPacket) {
  Connect();
  ASSERT_FALSE(client_->WritePacket(Audio(1200), false));  // 150 ms
  // A null packet marks the end of the outgoing message.
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  ASSERT_TRUE(WaitForEndPacket());
  EXPECT_EQ(ReceivedBy(IsAudio).size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !client_->StatusSnapshot().IsSending(); }));
  EXPECT_TRUE(sink_->WaitFor("Outgoing message is over"));
}

TEST_F(JpsClientTest, MessageIsHeldUntilTheBufferIsFullThenPacedAndNumbered) {
  Connect();
  // Waiting for two keep-alives makes sure one precedes the message, so the number continuity can
  // be checked below.
  ASSERT_TRUE(WaitUntil([&] { return ReceivedBy(IsBareHeader).size() >= 2; }));
  for (int i = 0; i < 49; ++i) {
    ASSERT_FALSE(client_->WritePacket(Audio(160), false));
  }
  // 980 ms buffered of 1 s: each write was decided before it was answered, and the message
  // has not begun to play (it would have said so), so nothing leaves before the flow
  // time-out.
  EXPECT_EQ(sink_->Count("Dequeueing the buffered packets"), 0);
  EXPECT_TRUE(ReceivedBy(IsAudio).empty());
  EXPECT_TRUE(client_->StatusSnapshot().IsSending());
  // 49 + 51 = 100 writes of 160 samples give 16000 samples, which is 2 s of audio.
  for (int i = 49; i < 100; ++i) {
    ASSERT_FALSE(client_->WritePacket(Audio(160), false));
  }
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  ASSERT_TRUE(WaitForEndPacket());
  ASSERT_TRUE(WaitUntil([&] {
    const auto all = gateway_->ReceivedSoFar();
    // A bare header numbered 0 at the tail is a keep-alive sent after the message, once numbering
    // has restarted.
    return !all.empty() && IsBareHeader(all.back()) && all.back().bytes[0] == 0;
  }));

  const auto all = gateway_->ReceivedSoFar();
  std::size_t first = 0;
  while (!IsAudio(all[first])) {
    ++first;
  }
  ASSERT_GT(first, 0u) << "keep-alives come before the message";
  // The cast wraps at 256, as the 8-bit packet number does.
  std::uint8_t expected = static_cast<std::uint8_t>(all[first - 1].bytes[0] + 1);
  std::size_t audio = 0;
  std::size_t i = first;
  for (; i < all.size() && IsAudio(all[i]); ++i, ++audio, ++expected) {
    EXPECT_EQ(all[i].bytes[0], expected) << "packet " << audio;
    EXPECT_EQ(std::vector<std::uint8_t>(all[i].bytes.begin() + 1, all[i].bytes.begin() + 8),
              (std::vector<std::uint8_t>{5, 0, 5, 0x01, 0, 0, 0}));
    EXPECT_EQ(std::count(all[i].bytes.begin() + 8, all[i].bytes.end(), 0xFE), 800);
  }
  // 2 s of audio at 100 ms per datagram gives 20 audio packets.
  EXPECT_EQ(audio, 20u);
  ASSERT_LT(i + 1, all.size());
  // The end packet takes the next number after the last audio packet.
  EXPECT_EQ(all[i].bytes, (std::vector<std::uint8_t>{expected, 5, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(all[i + 1].bytes[0], 0) << "numbering restarts after the message";
  // Paced: the packets leave a send period apart. The median interval, since a tick that runs
  // late on a loaded machine is followed by one on time, which shortens one interval.
  std::vector<std::chrono::nanoseconds> intervals;
  // 20 audio packets give 19 intervals, and nth_element puts the median at index 9.
  for (std::size_t k = first + 1; k < first + 20; ++k)
    intervals.push_back(all[k].at - all[k - 1].at);
  std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
  EXPECT_GE(intervals[intervals.size() / 2], testing::ScaledTiming().packetDuration - 5ms);
}

TEST_F(JpsClientTest, EndOfMessageOnADrainedBufferSendsTheEndPacket) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 5s;
  config_.jitter_buffer_size = 1;
  Connect(timing);
  // With jitter_buffer_size 1 the buffer holds 100 ms, which is 800 samples.
  ASSERT_FALSE(client_->WritePacket(Audio(800), false));  // fills the 100 ms buffer
  ASSERT_TRUE(sink_->WaitFor("Jitter buffer is starving. Paused to refill"));
  // A starving send buffer is recorded as 2010.
  EXPECT_EQ(LastCode(), 2010);
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  ASSERT_TRUE(WaitForEndPacket());
  EXPECT_EQ(sink_->Count("Packet flow is timed out"), 0);
  ASSERT_TRUE(WaitUntil([&] { return !client_->StatusSnapshot().IsSending(); }));
}

TEST_F(JpsClientTest, FlowTimeoutSendsWhatWasBuffered) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 400ms;
  Connect(timing);
  // With 200 ms buffered and no end, the 400 ms flow time-out sends both 100 ms packets and then
  // the end packet.
  ASSERT_FALSE(client_->WritePacket(Audio(1600), false));  // 200 ms of a 1 s buffer, no end
  ASSERT_TRUE(sink_->WaitFor("Packet flow is timed out"));
  ASSERT_TRUE(WaitForEndPacket());
  EXPECT_EQ(ReceivedBy(IsAudio).size(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return !client_->StatusSnapshot().IsSending(); }));
}

TEST_F(JpsClientTest, NewAudioWhileTheTailIsQueuedIsRefused) {
  Connect();
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(client_->WritePacket(Audio(160), false));
  }
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  // After the end was written, the queued tail is still unsent, so new audio is refused and
  // recorded as 1003.
  EXPECT_EQ(client_->WritePacket(Audio(160), false).message(), "Previous message is still sending");
  EXPECT_EQ(LastCode(), 1003);
}

TEST_F(JpsClientTest, IncomingMessageIsPlayedOutAndEnded) {
  Connect();
  // Keep-alives are paused while the test sends its own datagrams numbered 0 to 5, and resumed
  // afterwards.
  gateway_->EnableKeepalives(false);
  for (std::uint8_t n = 0; n < 5; ++n) {
    gateway_->Send(FakeGateway::Audio(n, 0x80));
  }
  gateway_->Send(FakeGateway::CorClear(5));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  gateway_->EnableKeepalives(true);
  const auto packets = destination_->Packets();
  // Five gateway datagrams become 25 link packets of 160 samples, 5 per datagram, each with every
  // sample equal.
  ASSERT_EQ(packets.size(), 25u);
  for (const auto& p : packets) {
    EXPECT_EQ(p->GetData(), std::vector<std::int16_t>(160, 32124));
  }
  EXPECT_EQ(sink_->Count("Incoming message started"), 1);
  EXPECT_EQ(sink_->Count("Dequeueing the buffered packets full false / last true"), 1);
  EXPECT_TRUE(sink_->WaitFor("Incoming message is over"));
  EXPECT_FALSE(client_->StatusSnapshot().IsReceiving());
}

TEST_F(JpsClientTest, FailedForwardingDropsTheRestOfTheMessage) {
  Connect();
  destination_->Refuse(base::Error("destination refused"), 1);
  gateway_->EnableKeepalives(false);
  for (std::uint8_t n = 0; n < 5; ++n) {
    gateway_->Send(FakeGateway::Audio(n));
  }
  gateway_->Send(FakeGateway::CorClear(5));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  gateway_->EnableKeepalives(true);
  // Only one packet reached the refusing destination; the rest of the message was dropped, yet the
  // message was still ended once.
  EXPECT_EQ(destination_->Packets().size(), 1u);
  EXPECT_EQ(sink_->Count("Failed to send incoming message: destination refused 1002"), 1);
}

TEST_F(JpsClientTest, DrainedReceiveBufferWaitsThenTimesOut) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 600ms;
  config_.jitter_buffer_size = 1;
  Connect(timing);
  gateway_->EnableKeepalives(false);
  // One datagram gives 5 link packets, which fill the 100 ms buffer; nothing follows.
  gateway_->Send(FakeGateway::Audio(0));  // fills the 100 ms buffer, then runs dry
  ASSERT_TRUE(sink_->WaitFor("Jitter buffer is starving - wait until refilled [2009]"));
  gateway_->EnableKeepalives(true);  // no audio left to mark as the end
  // With no audio left, the 600 ms time-out ends the incoming message and records 2008.
  ASSERT_TRUE(sink_->WaitFor("Receiving an incoming message is timed out [2008]"));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  EXPECT_EQ(destination_->Packets().size(), 5u);
  // A receive time-out ends the message but not the connection.
  EXPECT_TRUE(client_->StatusSnapshot().IsReady());
}

TEST_F(JpsClientTest, HalfDuplexRefusesGatewayAudioWhileSending) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 10s;  // the gateway pauses its keep-alives for a while
  Connect(timing);
  for (int i = 0; i < 300; ++i) {  // 6 s of audio: long enough to be playing for a while
    ASSERT_FALSE(client_->WritePacket(Audio(160), false));
  }
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  ASSERT_TRUE(WaitUntil([&] { return !ReceivedBy(IsAudio).empty(); }));
  gateway_->EnableKeepalives(false);
  for (std::uint8_t n = 0; n < 3; ++n) {
    gateway_->Send(FakeGateway::Audio(n));
  }
  // 300 writes of 160 samples are 6 s of audio, so the outgoing message is still playing when the
  // gateway sends.
  ASSERT_TRUE(sink_->WaitFor("Ignored incoming message. Outgoing is sending"));
  ASSERT_TRUE(WaitForEndPacket());
  EXPECT_EQ(sink_->Count("Ignored incoming message. Outgoing is sending"), 1);
  // The ignored incoming message is recorded as 1003.
  EXPECT_EQ(LastCode(), 1003);
  EXPECT_TRUE(destination_->Packets().empty());
  EXPECT_EQ(destination_->Ends(), 0);

  // Once the outgoing message is over, the next gateway audio is received.
  ASSERT_TRUE(WaitUntil([&] { return !client_->StatusSnapshot().IsSending(); }));
  // Numbers 3 and 4 continue the gateway's sequence after the three refused datagrams; one
  // datagram gives the 5 packets checked below.
  gateway_->Send(FakeGateway::Audio(3));
  gateway_->Send(FakeGateway::CorClear(4));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  EXPECT_EQ(destination_->Packets().size(), 5u);
  EXPECT_EQ(LastCode(), 0) << "the refusal is cleared when a message is received";
}

TEST_F(JpsClientTest, HalfDuplexRefusesLinkAudioWhileReceiving) {
  Connect();
  gateway_->EnableKeepalives(false);
  gateway_->Send(FakeGateway::Audio(0));
  ASSERT_TRUE(WaitUntil([&] { return client_->StatusSnapshot().IsReceiving(); }));
  // While a message is coming in, link audio is refused in half duplex and recorded as 1004.
  EXPECT_EQ(client_->WritePacket(Audio(160), false).message(),
            "Ignored outgoing message. Incoming is receiving");
  EXPECT_EQ(LastCode(), 1004);
  EXPECT_EQ(sink_->Count("Ignored outgoing message. Incoming is receiving  :  1004"), 1);
  gateway_->Send(FakeGateway::CorClear(1));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  gateway_->EnableKeepalives(true);
  EXPECT_TRUE(ReceivedBy(IsAudio).empty());
}

TEST_F(JpsClientTest, FullDuplexCarriesBothDirectionsAtOnce) {
  // In full duplex the 3 s outgoing message and the incoming one overlap, and neither is refused.
  config_.is_full_duplex = true;
  Connect();
  for (int i = 0; i < 150; ++i) {
    ASSERT_FALSE(client_->WritePacket(Audio(160), false));
  }
  ASSERT_FALSE(client_->WritePacket(nullptr, false));
  ASSERT_TRUE(WaitUntil([&] { return !ReceivedBy(IsAudio).empty(); }));
  gateway_->EnableKeepalives(false);
  gateway_->Send(FakeGateway::Audio(0));
  gateway_->Send(FakeGateway::CorClear(1));
  ASSERT_TRUE(WaitUntil([&] { return destination_->Ends() == 1; }));
  gateway_->EnableKeepalives(true);
  EXPECT_EQ(destination_->Packets().size(), 5u);
  EXPECT_EQ(sink_->Count("Ignored"), 0);
  ASSERT_TRUE(WaitForEndPacket());
}

TEST_F(JpsClientTest, RejectedDatagramsAreRecordedAndKeepTheConnection) {
  Connect();
  std::vector<std::uint8_t> wrongVocoder = FakeGateway::Audio(0);
  // Byte 1 set to 4 is rejected as an unsupported format and recorded as 2005.
  wrongVocoder[1] = 4;
  gateway_->Send(wrongVocoder);
  ASSERT_TRUE(WaitUntil([&] { return LastCode() == 2005; }));
  EXPECT_EQ(LastText(), "Error on received packet: audio format is not supported");
  std::vector<std::uint8_t> tooLong = FakeGateway::Audio(1);
  // Padding to 1000 bytes fails the length check against 808.
  tooLong.resize(1000, 0x80);
  gateway_->Send(tooLong);
  ASSERT_TRUE(
      WaitUntil([&] { return LastText() == "Error on received packet: not a JPS packet"; }));
  EXPECT_EQ(sink_->Count("reason=Bad packet length 1000 (expected 808)"), 1);
  EXPECT_TRUE(destination_->Packets().empty());
  // Rejected datagrams forward nothing and leave the connection ready.
  EXPECT_TRUE(client_->StatusSnapshot().IsReady());
}

TEST_F(JpsClientTest, WritesRacingTheEndOfAConnectionAreAnsweredAndNeverWait) {
  Timing timing = testing::ScaledTiming();
  timing.timeoutDuration = 500ms;
  config_.is_full_duplex = true;
  Connect(timing);
  std::atomic<int> accepted = 0;
  std::atomic<int> notReady = 0;
  std::mutex othersMu;
  std::vector<std::string> others;
  // Writes a message that never ends, about as fast as the scaled pace sends it.
  std::jthread writer([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const base::Error err = client_->WritePacket(Audio(160), false);
      if (!err) {
        // Writes are sorted into accepted, "not ready" refusals and any other error; the test
        // requires no other error.
        ++accepted;
      } else if (err.message() == "Client is not ready") {
        ++notReady;
      } else {
        std::lock_guard lock(othersMu);
        others.push_back(err.message());
      }
      // A 4 ms pause keeps the writer near the scaled sending pace.
      std::this_thread::sleep_for(4ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return accepted > 10; }));

  // The gateway falls silent: the connection ends under the writer, which is refused.
  gateway_->EnableKeepalives(false);
  // With keep-alives off, the 500 ms read deadline ends the connection under the writer.
  ASSERT_TRUE(WaitUntil([&] { return notReady > 0; }));
  // It comes back: the next connection's send side takes the message from where it stands.
  gateway_->EnableKeepalives(true);
  // A second "Outgoing message started" shows the unfinished message resumed on the new
  // connection.
  ASSERT_TRUE(WaitUntil([&] { return sink_->Count("Outgoing message started") == 2; }));
  const int acceptedBefore = accepted;
  ASSERT_TRUE(WaitUntil([&] { return accepted > acceptedBefore + 10; }));

  // A stop under the writer: refused from then on, and nothing waits.
  client_->Stop({});
  const int refusedBefore = notReady;
  // Ten more refusals after Stop show that writes are still answered at once and none blocks.
  ASSERT_TRUE(WaitUntil([&] { return notReady > refusedBefore + 10; }));
  writer.request_stop();
  writer.join();
  EXPECT_TRUE(service_.Jobs.WaitFor(20s));
  std::lock_guard lock(othersMu);
  // Only "not ready" refusals may occur, across the disconnect, the reconnect and the stop.
  EXPECT_TRUE(others.empty()) << others.front();
}

TEST_F(JpsClientTest, StopWhileWaitingToReconnect) {
  Timing timing = testing::ScaledTiming();
  timing.reconnectDelay = 30s;
  // With a 30 s reconnect delay, the client is still waiting when Stop is called.
  StartClient(timing);
  client_->Stop({});
  EXPECT_TRUE(service_.Jobs.WaitFor(20s));
  const auto entries = sink_->Entries();
  const std::vector<std::string> expected = {
      "Started client\n",
      "Connecting from 127.0.0.1:" + std::to_string(clientPort_) +
          " to 127.0.0.1:" + std::to_string(gatewayPort_) + "\n",
      "Stopping client\n", "Disconnected successfully\n", "Canceled client reconnection\n"};
  // At least two lines follow the checked prefix; "Client stopped" and "Stopped successfully" are
  // each counted once below.
  ASSERT_GE(entries.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i], expected[i]);
  }
  EXPECT_EQ(sink_->Count("Client stopped"), 1);
  EXPECT_EQ(sink_->Count("Stopped successfully"), 1);
  client_->Stop({});
  // A second Stop logs nothing new.
  EXPECT_EQ(sink_->Count("Stopping client"), 1);
}

TEST_F(JpsClientTest, StopCutsAProbeShort) {
  Timing timing = testing::ScaledTiming();
  timing.reconnectDelay = 1ms;
  // A 600 s probe would outlast the test unless Stop interrupts it.
  timing.probeDuration = 600s;
  StartClient(timing);
  std::this_thread::sleep_for(50ms);  // the probe is under way
  auto stopped = std::async(std::launch::async, [&] { client_->Stop({}); });
  // Stop runs on another thread so that a hang shows up as a 20 s timeout instead of a stuck test.
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(service_.Jobs.WaitFor(20s));
}

TEST_F(JpsClientTest, StopWhileConnectedEndsEveryTask) {
  Connect();
  gateway_->EnableKeepalives(false);
  gateway_->Send(FakeGateway::Audio(0));  // an incoming message in progress
  ASSERT_TRUE(WaitUntil([&] { return client_->StatusSnapshot().IsReceiving(); }));
  client_->Stop({});
  EXPECT_TRUE(service_.Jobs.WaitFor(20s));
  // Stopping during an incoming message still sends its end to the link.
  EXPECT_EQ(destination_->Ends(), 1) << "the incoming message is ended toward the link";
  EXPECT_FALSE(client_->StatusSnapshot().IsReady());
  EXPECT_EQ(client_->WritePacket(Audio(160), false).message(), "Client is not ready");
}

}  // namespace
}  // namespace bridge::jps
