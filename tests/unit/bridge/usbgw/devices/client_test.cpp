/*
 * Drives the USB gateway connector against the sound server's null sinks and the in-memory serial
 * ports, checking its status snapshot, its log, the DTR line that keys the transmitter and what
 * the linked FakeClient receives. Each test changes the fixture's config or timing, calls start(),
 * then uses WritePacket and Stop, moves the port's input lines, or plugs sinks and ports out and
 * back in. One SoundServer serves the whole suite, and a failure to start it fails every test in
 * SetUp with the saved reason. TearDown stops the client and waits for the service's jobs, so a
 * test fails if it leaves a task running or an audio library client registered.
 */
#include "bridge/usbgw/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/externalaudio/audio_client_list.h"
#include "support/fake_client.h"
#include "unit/bridge/usbgw/devices/sound_server.h"
#include "unit/bridge/usbgw/fake_serial_ports.h"
#include "unit/bridge/usbgw/test_support.h"

// The USB gateway connector on real sound devices (null sinks of a PulseAudio server of the
// test's own) and serial ports in memory, with scaled-down timing.
namespace bridge::usbgw {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Eventually;
using testing::FakeSerialPorts;
using testing::SoundServer;
using testing::Tone;

// The one fake port: it is added in the constructor, named in config.serial_port, and read by
// keyed() and keyings().
constexpr const char* kPort = "/dev/ttyUSB0";

// Builds the packet at position `first` in a 1000 Hz tone, at 8000 Hz mono with 160 samples (20
// ms) per packet; the sample offset first * 160 makes packet 2 start at sample 320.
core::PcmPacketPtr tonePacket(std::size_t first) {
  return core::NewPcmPacket(Tone(1000, 8000, 0.5, 160, 1, first * 160), 1, 8000);
}

class ClientTest : public ::testing::Test {
 protected:
  // The server is created once per suite because its constructor points the environment at it,
  // which must happen before the audio library first starts; an exception becomes text, so SetUp
  // can fail each test with the reason instead of aborting the run.
  static void SetUpTestSuite() {
    try {
      server = std::make_unique<SoundServer>();
    } catch (const std::exception& e) {
      serverError = e.what();
    }
  }
  // Destroying the server unsets PULSE_SERVER and ALSA_CONFIG_PATH and ends the PulseAudio
  // process.
  static void TearDownTestSuite() { server.reset(); }

  // Defaults: the transmitter is keyed by DTR high and carrier is read on CTS high, with the level
  // thresholds at -36 and -38 dB. Tests change config and timing before calling start().
  ClientTest() {
    ports.Add(kPort);
    config.type = kConnectorType;
    config.name = "Radio";
    config.playback_device = "radio_tx";
    config.recording_device = "radio_rx";
    config.serial_port = kPort;
    config.tx_serial_port = true;
    config.tx_line = "DTR";
    config.tx_active_high = true;
    config.rx_serial_port = true;
    config.rx_line = "CTS";
    config.rx_active_high = true;
    config.activation_db = -36;
    config.deactivation_db = -38;
    config.trigger_time = 200;
    config.relaxation_time = 700;
    config.pause_time = 1000;
    config.restart_check_period_ms = 200;
    // The VOX test waits on outgoingSilence to end its start marker, so it is short here; the
    // carrier test raises it.
    timing.outgoingSilence = 200ms;
    timing.serial = SerialTiming{20ms, 60ms, 5us};
    // Registers link with the reader so that what the client records reaches the FakeClient the
    // tests inspect.
    reader->AddLinkedClient(link);
  }

  // An ASSERT here skips the test body, so a missing server gives one clear failure per test.
  void SetUp() override { ASSERT_NE(server, nullptr) << serverError; }

  // Stops with no error only if start() ran, then allows 5 s for the jobs to finish.
  void TearDown() override {
    if (client != nullptr)
      client->Stop({});
    // The main task counts itself out just after it has answered the stop.
    EXPECT_TRUE(service.Jobs.WaitFor(5s));
    EXPECT_TRUE(externalaudio::GetAudioLibraryInstance().clients.empty());
  }

  // Tests read IsReady and the last error right after this call, so they rely on the first
  // connection attempt finishing during construction.
  void start() {
    client = NewClientWithTiming(service, config, reader, "Link", timing, ports, log.Logger());
  }

  core::ClientStatus status() const { return client->StatusSnapshot(); }
  bool keyed() const { return ports.State(kPort).dtr; }
  // Counts rising edges of DTR. Open asserts DTR itself, so a new client already shows one keying,
  // released at once, before any message.
  int keyings() const {
    auto changes = ports.State(kPort).changes;
    return static_cast<int>(std::count(changes.begin(), changes.end(), "DTR 1"));
  }

  // Shared by every test; stays null if the server failed to start.
  static std::unique_ptr<SoundServer> server;
  static std::string serverError;

  core::BridgeService service{"test"};
  FakeSerialPorts ports;
  CapturedLog log;
  config::ConnectorConfig config;
  Timing timing;
  // The link's other connector: keeps what the USB gateway hands it.
  std::shared_ptr<core::testing::FakeClient> link = std::make_shared<core::testing::FakeClient>();
  std::shared_ptr<core::PacketReader> reader = std::make_shared<core::PacketReader>();
  // Null until start(); TearDown skips Stop while it is null.
  std::shared_ptr<Client> client;
};

std::unique_ptr<SoundServer> ClientTest::server;
std::string ClientTest::serverError;

TEST_F(ClientTest, WriteAfterStopIsRefusedAndASecondStopReturnsAtOnce) {
  start();
  ASSERT_TRUE(client->IsReady());
  // The first Stop's error becomes the last error with code 0; the second Stop must return without
  // running the stop command again, which the single log lines confirm.
  client->Stop(base::Error("configuration changed"));
  client->Stop({});
  // Both a tone packet and the null end of message are refused the same way once the client is
  // stopped.
  EXPECT_EQ(client->WritePacket(tonePacket(0), false).message(), "client is stopped");
  EXPECT_EQ(client->WritePacket(nullptr, false).message(), "client is stopped");
  EXPECT_FALSE(client->IsReady());
  EXPECT_EQ(status().GetLastError().Code, 0);
  EXPECT_EQ(status().GetLastError().Err.message(), "configuration changed");
  EXPECT_TRUE(service.Jobs.WaitFor(5s));
  EXPECT_EQ(log.Count("stop cmd finished"), 1);
  EXPECT_EQ(log.Count("client stopped"), 1);
}

TEST_F(ClientTest, WritesWhileNotConnectedAreRefusedWith1001) {
  // The unknown playback device fails start with 4001; after that, each refused write records 1001
  // as the last error.
  config.playback_device = "no such speaker";
  start();
  EXPECT_FALSE(client->IsReady());
  EXPECT_EQ(status().GetLastError().Code, 4001);
  EXPECT_EQ(status().GetLastError().Err.message(),
            "unable to find the playback device no such speaker");
  for (const auto& packet : {tonePacket(0), core::PcmPacketPtr()}) {
    EXPECT_EQ(client->WritePacket(packet, false).message(), "USB Gateway not connected");
    EXPECT_EQ(status().GetLastError().Code, 1001);
  }
  EXPECT_EQ(keyings(), 1);  // the opening's, released at once
  EXPECT_FALSE(keyed());
}

TEST_F(ClientTest, EndOfMessageWhileNothingPlaysRecords4003AndReleases) {
  start();
  ASSERT_TRUE(client->IsReady());
  // The end of message itself is accepted; 4003 is recorded later by the client's own task, hence
  // Eventually.
  EXPECT_FALSE(client->WritePacket(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return status().GetLastError().Code == 4003; }));
  EXPECT_EQ(status().GetLastError().Err.message(), "unable to stop: playback is not started");
  EXPECT_FALSE(status().IsSending());
  EXPECT_FALSE(keyed());
  EXPECT_EQ(keyings(), 1);  // the opening's, released at once
}

TEST_F(ClientTest, MessageKeysOnItsFirstPacketAndReleasesOnlyOnceItHasPlayed) {
  start();
  // Baseline that includes the keying from opening the port.
  const int opened = keyings();
  ASSERT_FALSE(client->WritePacket(tonePacket(0), false));
  EXPECT_TRUE(status().IsSending());
  EXPECT_TRUE(keyed());
  EXPECT_EQ(log.Count("First packet, starting playback stream"), 1);
  // Queues 50 packets of 20 ms each, one second of tone, before the end, so the release has to
  // wait for the device to drain.
  for (std::size_t i = 1; i < 50; ++i)
    ASSERT_FALSE(client->WritePacket(tonePacket(i), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  // What the device still holds plays with the transmitter keyed.
  EXPECT_TRUE(keyed());
  EXPECT_TRUE(status().IsSending());
  ASSERT_TRUE(Eventually([&] { return !keyed(); }));
  EXPECT_FALSE(status().IsSending());
  // Exactly one more keying: the message keys once, not once per packet.
  EXPECT_EQ(keyings(), opened + 1);
  EXPECT_EQ(status().GetLastError().Code, 0);
}

TEST_F(ClientTest, CarrierLineRecordsForTheLinkAt8000HzMonoAndEndsTheMessage) {
  // Longer than the sound server's capture takes to start.
  timing.outgoingSilence = 3s;
  start();
  // Raises the input line the rx configuration watches; receiving must start from the line alone.
  ports.SetLines(kPort, {true, false, false, false});
  ASSERT_TRUE(Eventually([&] { return status().IsReceiving(); }));
  // The sound server's capture starts late; the tone outlasts that.
  server->Play("radio_rx", Tone(700, 48000, 0.5, 48000 * 3), 48000);
  ASSERT_TRUE(Eventually([&] { return link->Packets().size() >= 10; }));
  // Clearing every line drops the carrier, which must end the message exactly once.
  ports.SetLines(kPort, {});
  ASSERT_TRUE(Eventually([&] { return link->Ends() == 1; }));
  ASSERT_TRUE(Eventually([&] { return !status().IsReceiving(); }));
  auto delivered = link->Deliveries();
  // The final delivery is the end of message; every earlier one must be audio.
  ASSERT_TRUE(delivered.back().endOfMessage);
  delivered.pop_back();
  for (const auto& packet : delivered) {
    ASSERT_FALSE(packet.endOfMessage);
    EXPECT_EQ(packet.rate, 8000);
    EXPECT_EQ(packet.channels, 1);
  }
  EXPECT_EQ(link->Ends(), 1);
}

TEST_F(ClientTest, VoxStartMarkerEndsAtTheSilenceTimeoutAndTheLevelRowFollowsTheSound) {
  // Without a serial port the client can receive only by audio level and opens no port.
  config.rx_serial_port = false;
  config.serial_port.clear();
  config.tx_serial_port = false;
  start();
  ASSERT_TRUE(client->IsReady());
  core::ConnectorStatus row;
  // One custom row, the level meter, which shows "no sound" before any audio arrives.
  status().WriteCustomStatus(row);
  ASSERT_EQ(row.custom_content.size(), 1u);
  EXPECT_EQ(row.custom_content[0].id, "vox");
  EXPECT_EQ(row.custom_content[0].name, "max audio level");
  EXPECT_EQ(row.custom_content[0].value, "no sound");
  // The recording's start marker: receiving, then one end of message after the silence.
  ASSERT_TRUE(Eventually([&] { return link->Ends() == 1; }));
  EXPECT_EQ(link->Deliveries().size(), 1u);
  EXPECT_FALSE(status().IsReceiving());
  // A quiet tone, far below the activation level: shown, but no message.
  server->Play("radio_rx", Tone(700, 48000, 0.003, 48000 * 2), 48000);
  core::ConnectorStatus shown;
  status().WriteCustomStatus(shown);
  // The value has the form "<number> dB"; stoi reads the leading number and stops at the space.
  const std::string value = shown.custom_content.at(0).value;
  ASSERT_NE(value, "no sound");
  EXPECT_EQ(value.substr(value.size() - 3), " dB");
  const int db = std::stoi(value);
  // The bounds bracket the tone: an amplitude of 0.003 of full scale is about 20·log10(0.003) ≈
  // -50 dB, well below the -36 dB activation level.
  EXPECT_LT(db, -45);
  EXPECT_GT(db, -75);
  EXPECT_EQ(link->Deliveries().size(), 1u);
}

TEST_F(ClientTest, UnpluggedSerialAdapterMakesItNotConnectedUntilItIsBack) {
  start();
  ASSERT_FALSE(client->WritePacket(tonePacket(0), false));
  // Unplug gives the port a new device number, so the client's open handle fails from here on.
  ports.Unplug(kPort);
  ASSERT_TRUE(Eventually(
      [&] { return status().GetLastError().Err.message() == "serial port disconnected"; }));
  EXPECT_EQ(status().GetLastError().Code, 4002);
  EXPECT_FALSE(client->IsReady());
  EXPECT_EQ(log.Count("Input/output error  :  4002"), 1);
  EXPECT_EQ(client->WritePacket(tonePacket(1), false).message(), "USB Gateway not connected");
  // The message's end still ends the playback.
  EXPECT_EQ(client->WritePacket(nullptr, false).message(), "USB Gateway not connected");
  ASSERT_TRUE(Eventually([&] { return !status().IsSending(); }));
  ports.Replug(kPort);
  ASSERT_TRUE(Eventually([&] { return client->IsReady(); }));
  EXPECT_EQ(status().GetLastError().Code, 0);
  // DTR stayed at 1 while the old handle was dead, and reopening asserts it again, so this checks
  // that the client released it through the new handle.
  EXPECT_FALSE(keyed());
  EXPECT_EQ(log.Count("Serial port '/dev/ttyUSB0' is open again; restarting the audio library"), 1);
  ASSERT_FALSE(client->WritePacket(tonePacket(2), false));
  EXPECT_TRUE(keyed());
}

TEST_F(ClientTest, PortHeldByAnotherProgramAtStartIsOpenedOnceItIsFree) {
  // Open reports the port busy, which the client records as 4004; it must keep retrying until the
  // port can be opened.
  ports.SetOpenable(kPort, false);
  start();
  EXPECT_FALSE(client->IsReady());
  EXPECT_EQ(status().GetLastError().Code, 4004);
  EXPECT_EQ(status().GetLastError().Err.message(),
            "unable to open serial port /dev/ttyUSB0: Device or resource busy");
  ports.SetOpenable(kPort, true);
  ASSERT_TRUE(Eventually([&] { return client->IsReady(); }));
  EXPECT_EQ(status().GetLastError().Code, 0);
}

TEST_F(ClientTest, UnloadedPlaybackSinkMakesItNotConnectedUntilItIsLoadedAgain) {
  start();
  ASSERT_TRUE(client->IsReady());
  // Unloads the sink's module, so the playback device no longer exists.
  server->UnplugSink("radio_tx");
  ASSERT_TRUE(Eventually([&] { return !client->IsReady(); }));
  EXPECT_EQ(status().GetLastError().Code, 4003);
  EXPECT_NE(status().GetLastError().Err.message().find("radio_tx cannot be opened"),
            std::string::npos)
      << status().GetLastError().Err.message();
  EXPECT_EQ(client->WritePacket(tonePacket(0), false).message(), "USB Gateway not connected");
  // The refused write must not key the transmitter; the one keying is from opening the port.
  EXPECT_EQ(keyings(), 1);
  server->ReplugSink("radio_tx");
  ASSERT_TRUE(Eventually([&] { return client->IsReady(); }));
  EXPECT_EQ(status().GetLastError().Code, 0);
  EXPECT_EQ(log.Count("Audio devices are back; connected"), 1);
  ASSERT_FALSE(client->WritePacket(tonePacket(1), false));
  EXPECT_TRUE(keyed());
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  ASSERT_TRUE(Eventually([&] { return !keyed(); }));
}

TEST_F(ClientTest, StoppingInTheMiddleOfAMessageReleasesTheTransmitter) {
  start();
  ASSERT_FALSE(client->WritePacket(tonePacket(0), false));
  ASSERT_TRUE(keyed());
  client->Stop({});
  // Checked without Eventually: Stop must release the transmitter before it returns.
  EXPECT_FALSE(keyed());
  EXPECT_FALSE(status().IsSending());
}

}  // namespace
}  // namespace bridge::usbgw
