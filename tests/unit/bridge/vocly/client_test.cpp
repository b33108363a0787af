/*
 * End-to-end tests of the Channel API connector against the simulator process. They cover logon
 * and readiness, refused or unanswered logons, channel status, reconnects, outgoing streams and
 * the stream guard, and failed or late stream starts. They also cover races with the end of a
 * connection, incoming messages, kicks, stopping, encoder limits and audio tracing. Each test
 * starts a SimProcess, steers it with text commands, starts the connector through the fixture, and
 * compares the client's state, WritePacket results and the simulator's recorded events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <unistd.h>

#include "bridge/config/config_model.h"
#include "client_fixture.h"
#include "log/logs.h"

namespace bridge::vocly::testing {
namespace {

// Raw JSON text of a command the simulator received, compared byte for byte.
std::string text(const SimProcess::Event& e) {
  return std::string(e.at("text").as_string());
}

// Reads the whole file in binary mode into one string.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads a numeric field of an event as int64.
std::int64_t num(const SimProcess::Event& e, const char* key) {
  return e.at(key).to_number<std::int64_t>();
}

// Predicate for the audio events of one stream id; it picks an outgoing stream's packets out of
// all recorded events.
SimProcess::Predicate AudioOf(std::int64_t stream) {
  return [stream](const SimProcess::Event& e) {
    return IsEvent("audio")(e) && e.at("stream_id").to_number<std::int64_t>() == stream;
  };
}

// The logon must be the first command (seq 1), with exact field order and an empty auth_token when
// no token is set. The WebSocket request goes to /channel and carries no subprotocol header.
TEST_F(ClientTest, LogsOnAndBecomesReadyWhenTheChannelIsOnline) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());

  const auto logon = sim.WaitFor(IsCommand("logon"));
  ASSERT_TRUE(logon);
  EXPECT_EQ(text(*logon), R"({"seq":1,"command":"logon","username":"radio1","password":"secret",)"
                          R"("channel":"Dispatch","auth_token":"","platform_type":"radio gateway",)"
                          R"("platform_name":"bridge","version":"test-version"})");
  const auto connected = sim.WaitForEvent("connected");
  ASSERT_TRUE(connected);
  const auto& headers = connected->at("headers").as_object();
  EXPECT_FALSE(headers.contains("Sec-WebSocket-Protocol"));
  EXPECT_EQ(connected->at("target").as_string(), "/channel");

  // After readiness the state shows authorized, online, a connection start time and no error. The
  // type, ID and display name come from the settings.
  const ClientState s = State();
  EXPECT_EQ(s.authState, authAuthorized);
  EXPECT_TRUE(s.isOnline);
  EXPECT_GT(s.connectionStartTs, 0);
  EXPECT_EQ(s.lastError.Code, 0);
  EXPECT_EQ(client->GetID(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(client->GetDisplayName(), "Vocly");
  EXPECT_EQ(client->GetType(), "vocly-channel-api");
  EXPECT_FALSE(client->IsFullDuplex());
  EXPECT_TRUE(client->IsReady());
}

// Check mode changes platform_type to self-check, and the token from the settings is sent as
// auth_token.
TEST_F(ClientTest, CheckModeLogonSaysSelfCheck) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  auto settings = VoclySettings(sim.url());
  settings.token = "tok";
  Start(settings, FastTiming(), /*checkMode=*/true);
  const auto logon = sim.WaitFor(IsCommand("logon"));
  ASSERT_TRUE(logon);
  EXPECT_NE(text(*logon).find(R"("auth_token":"tok","platform_type":"self-check")"),
            std::string::npos)
      << text(*logon);
}

// With name and id empty, the display name falls back to the channel, and an id of 36 characters
// is filled in.
TEST_F(ClientTest, DisplayNameFallsBackToChannelThenType) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  auto settings = VoclySettings(sim.url());
  settings.name.clear();
  settings.id.clear();
  Start(settings);
  EXPECT_EQ(client->GetDisplayName(), "Dispatch");
  EXPECT_EQ(client->GetID().size(), 36u);
}

// Logging goes to a temporary file for this test. User information in the URL may appear only
// masked in the connect lines, and the password must appear nowhere.
TEST_F(ClientTest, ConnectionLogLinesHideTheUrlsUserInformation) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  const auto folder =
      std::filesystem::temp_directory_path() / ("vocly-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  logging::LogSettings logSettings;
  logSettings.file = (folder / "bridge.log").string();
  logSettings.maxSizeMb = 10;
  logging::LoggerUpdate(logSettings);
  const std::string url =
      "ws://radio1:hunter3@127.0.0.1:" + std::to_string(sim.port()) + "/channel";
  Start(VoclySettings(url));
  const bool ready = WaitReady();
  // The client is stopped and logging turned off before the file is read, so the file is complete.
  // The folder is removed before the assertions, so a failure does not leave it behind.
  client->Stop({});
  logging::LoggerUpdate(std::nullopt);
  const std::string log = ReadText(folder / "bridge.log");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(ready);
  const std::string shown = "'ws://********@127.0.0.1:" + std::to_string(sim.port()) + "/channel'";
  EXPECT_NE(log.find("Connecting to Channel API server " + shown), std::string::npos) << log;
  EXPECT_NE(log.find("Connected to Channel API server " + shown), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter3"), std::string::npos) << log;
}

// One refused logon: the error the simulator sends, the lastError message expected, and whether
// the connector tries again.
struct RefusalCase {
  std::string error;
  std::string lastError;
  bool reconnects;
};

// Every refusal records 3002. A wrong password or an unknown channel ends retrying with
// authRejected; the other refusals reconnect and log on again. An empty error gives the generic
// message.
TEST_F(ClientTest, RefusedLogons) {
  const std::vector<RefusalCase> cases = {
      {"invalid password", "Authorization failed for user 'radio1': invalid password", false},
      {"channel not found: Dispatch", "channel verification failed for user 'radio1':  Dispatch",
       false},
      {"already logged in", "error while authorizing: already logged in", true},
      {"", "unexpected authentication response", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    sim.Command("logon refuse " + c.error);
    Start(VoclySettings(sim.url()));
    ASSERT_TRUE(WaitError(3002));
    EXPECT_EQ(State().lastError.Err.message(), c.lastError);
    EXPECT_FALSE(Ready());
    if (c.reconnects) {
      EXPECT_TRUE(sim.WaitFor(IsCommand("logon"), 20s, sim.Size()));
      EXPECT_EQ(State().authState, authNotAuthorized);
    } else {
      // The connection closes once, and no new one opens over 600 ms, several times the 100 ms
      // reconnect delay.
      ASSERT_TRUE(Eventually([&] { return sim.Count(IsEvent("disconnected")) == 1; }));
      // Several reconnect delays pass without a new attempt.
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(sim.Count(IsEvent("connected")), 1u);
      EXPECT_EQ(State().authState, authRejected);
      // With no connection, a write is answered "Not connected", which replaces the 3002.
      const base::Error err = client->WritePacket(Tone(), false);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "Not connected");
      EXPECT_EQ(State().lastError.Code, 3001);
    }
    client->Stop({});
    client.reset();
  }
}

// With the logon unanswered, the 300 ms logon time-out records 3002, and the connector opens a new
// connection and logs on again.
TEST_F(ClientTest, NoLogonAnswerReconnects) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  sim.Command("logon silent");
  Timing t = FastTiming();
  t.logonTimeout = 300ms;
  Start(VoclySettings(sim.url()), t);
  ASSERT_TRUE(WaitError(3002));
  EXPECT_EQ(State().lastError.Err.message(), "No authorization response for 300ms. Reconnecting");
  EXPECT_TRUE(sim.WaitFor(IsCommand("logon"), 20s, sim.Size()));
  EXPECT_GE(sim.Count(IsEvent("connected")), 2u);
}

// The channel stays offline after logon, so writes get "Channel is not online". After the 300 ms
// online time-out, the connector reconnects.
TEST_F(ClientTest, ChannelThatNeverComesOnlineReconnects) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  sim.Command("online off");
  Timing t = FastTiming();
  t.onlineTimeout = 300ms;
  Start(VoclySettings(sim.url()), t);
  ASSERT_TRUE(Eventually([&] { return State().authState == authAuthorized; }));
  const base::Error err = client->WritePacket(Tone(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Channel is not online");
  ASSERT_TRUE(Eventually([&] {
    return State().lastError.Err.message() == "Channel is not online for 300ms. Reconnecting";
  }));
  EXPECT_TRUE(sim.WaitFor(IsEvent("connected"), 20s, 1));
  EXPECT_TRUE(Eventually([&] { return sim.Count(IsEvent("connected")) >= 2; }));
}

// A write while the logon is still unanswered is refused, and the refusal is recorded as 3002.
TEST_F(ClientTest, WriteBeforeAuthorisationIsRefused) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  sim.Command("logon silent");
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(sim.WaitFor(IsCommand("logon")));
  const base::Error err = client->WritePacket(Tone(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Not authorized");
  EXPECT_EQ(State().lastError.Code, 3002);
}

// Three status messages must neither drop the connection nor make it unready: an offline status
// for "dispatch", which differs from the configured "Dispatch" only in case, one for another
// channel, and a busy status for Dispatch itself. Only "Dispatch offline" records 3003 and forces
// a reconnect.
TEST_F(ClientTest, ChannelStatusCountsOnlyForTheConfiguredChannel) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("status dispatch offline");
  sim.Command("status Other offline");
  sim.Command(
      "send {\"command\":\"on_channel_status\",\"channel\":\"Dispatch\",\"status\":\"busy\"}");
  // A marker event proves the earlier ones were handled.
  sim.Command("send {\"command\":\"marker\",\"error\":\"marker seen\"}");
  ASSERT_TRUE(WaitError(3008));
  EXPECT_TRUE(Ready());
  EXPECT_EQ(sim.Count(IsEvent("disconnected")), 0u);

  sim.Command("status Dispatch offline");
  ASSERT_TRUE(WaitError(3003));
  EXPECT_EQ(State().lastError.Err.message(), "Channel disconnected");
  EXPECT_TRUE(sim.WaitForEvent("disconnected"));
  // Reconnected and online again: the error is cleared.
  EXPECT_TRUE(Eventually([&] { return Ready() && State().lastError.Code == 0; }));
}

// A message with an error field records 3008 with that text. After a drop, the next connection
// comes no sooner than 90 ms later, 10 ms below the 100 ms reconnect delay.
TEST_F(ClientTest, LostConnectionIsRetriedAfterTheReconnectDelayAndRecovers) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("send {\"command\":\"on_something\",\"error\":\"boom\"}");
  ASSERT_TRUE(WaitError(3008));
  EXPECT_EQ(State().lastError.Err.message(), "boom");

  const auto before = std::chrono::steady_clock::now();
  sim.Command("drop");
  ASSERT_TRUE(sim.WaitFor(IsEvent("connected"), 20s, sim.Size()));
  const auto gap = std::chrono::steady_clock::now() - before;
  EXPECT_GE(gap, 90ms);
  ASSERT_TRUE(Eventually([&] { return Ready() && State().lastError.Code == 0; }));
  // Numbering starts again on the new connection.
  ASSERT_TRUE(Eventually([&] { return sim.Count(IsCommand("logon")) == 2; }));
  const auto events = sim.Events();
  int logons = 0;
  // Each logon across both connections must carry seq 1.
  for (const auto& e : events) {
    if (IsCommand("logon")(e)) {
      ++logons;
      EXPECT_EQ(e.at("msg").at("seq").to_number<int>(), 1);
    }
  }
  EXPECT_EQ(logons, 2);
}

// Five packets and an end make one stream. start_stream is seq 2 after the logon, the simulator
// gives stream id 100, and stop_stream is seq 3. The audio packets are numbered 1 to 5 and carry
// type 1.
TEST_F(ClientTest, SendsAnOutgoingMessageAsOneStream) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());

  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(client->WritePacket(Tone(), false)) << i;
  // isSending holds between packets and clears on the end packet (nullptr).
  EXPECT_TRUE(State().isSending);
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  EXPECT_FALSE(State().isSending);

  const auto start = sim.WaitFor(IsCommand("start_stream"));
  ASSERT_TRUE(start);
  EXPECT_EQ(text(*start), R"({"seq":2,"command":"start_stream","type":"audio","codec":"opus",)"
                          R"("codec_header":"gD4BPA==","packet_duration":60})");
  const auto stop = sim.WaitFor(IsCommand("stop_stream"));
  ASSERT_TRUE(stop);
  EXPECT_EQ(text(*stop), R"({"command":"stop_stream","seq":3,"stream_id":100})");

  const auto stopped = sim.WaitForEvent("stream_stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(num(*stopped, "packets"), 5);
  EXPECT_EQ(num(*stopped, "failures"), 0);
  // 5 packets of 960 values each, all counted by the simulator at 16000 Hz mono.
  EXPECT_EQ(num(*stopped, "values"), 5 * 960);
  EXPECT_EQ(num(*stopped, "rate"), 16000);
  EXPECT_EQ(num(*stopped, "channels"), 1);

  std::vector<std::int64_t> ids;
  for (const auto& e : sim.Events()) {
    if (AudioOf(100)(e)) {
      ids.push_back(num(e, "packet_id"));
      EXPECT_EQ(num(e, "type"), 1);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

// The guard is 1000 ms, and the fixture's guard of 0 is overridden. The start right after the
// first message is checked only if it came within 900 ms of the first start, because a slow
// machine may already be past the guard.
TEST_F(ClientTest, StreamGuardRefusesAStartTooSoonAfterThePrevious) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  auto settings = VoclySettings(sim.url());
  settings.stream_guard_timeout_ms = 1000;
  Start(settings);
  ASSERT_TRUE(WaitReady());

  // The first start of a connection passes.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  const base::Error refused = client->WritePacket(Tone(), false);
  // When the check is skipped, the refused write may have passed instead; Eventually then simply
  // finds the stream already started.
  if (std::chrono::steady_clock::now() - first < 900ms) {
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused.message().starts_with(
        "need a pause before starting the new stream: last transmission at "))
        << refused.message();
    EXPECT_NE(refused.message().find("stream guard delay is 1000ms (currently "),
              std::string::npos);
    EXPECT_EQ(State().lastError.Code, 3010);
    EXPECT_FALSE(State().isSending);
  }
  // Once the guard has passed since the previous start, the next packet starts the stream.
  ASSERT_TRUE(Eventually([&] { return !client->WritePacket(Tone(), false); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 1000ms);
  EXPECT_TRUE(Eventually([&] { return sim.Count(IsCommand("start_stream")) == 2; }));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
}

// With the fixture's guard of 0, three messages in a row each start and stop.
TEST_F(ClientTest, ZeroGuardNeverRefuses) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(client->WritePacket(Tone(), false));
    ASSERT_FALSE(client->WritePacket(nullptr, false));
  }
  EXPECT_TRUE(Eventually([&] { return sim.Count(IsCommand("stop_stream")) == 3; }));
}

// Each simulator start mode makes the first packet fail with its reply text and code 3006, and
// isSending stays false.
TEST_F(ClientTest, FailedStreamStarts) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refuse channel is not ready", "channel is not ready"},
      {"refuse busy", "busy"},
      {"noid", "No stream ID provided"},
  };
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sim.Command("start " + c.mode);
    const base::Error err = client->WritePacket(Tone(), false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(State().lastError.Code, 3006);
    EXPECT_FALSE(State().isSending);
  }
  // A young connection is kept after "channel is not ready".
  EXPECT_EQ(sim.Count(IsEvent("disconnected")), 0u);
  // The same connection then sends a whole message once starts are answered again.
  sim.Command("start ok");
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
}

// The connection is 100 ms old, older than channelNotReadyReconnectAfter (50 ms here). A "channel
// is not ready" reply then drops the connection, and a new one opens.
TEST_F(ClientTest, ChannelNotReadyOnAnOldConnectionReconnects) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Timing t = FastTiming();
  t.channelNotReadyReconnectAfter = 50ms;
  Start(VoclySettings(sim.url()), t);
  ASSERT_TRUE(WaitReady());
  std::this_thread::sleep_for(100ms);
  sim.Command("start refuse channel is not ready");
  const base::Error err = client->WritePacket(Tone(), false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(sim.WaitForEvent("disconnected"));
  EXPECT_TRUE(Eventually([&] { return sim.Count(IsEvent("connected")) == 2; }));
}

// An unanswered start fails the writer after 300 ms with code 3006. The next packet sends a new
// start_stream, which the simulator now answers.
TEST_F(ClientTest, StreamStartTimeOutAnswersTheWriterAndTheNextPacketRetries) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Timing t = FastTiming();
  t.streamStartTimeout = 300ms;
  Start(VoclySettings(sim.url()), t);
  ASSERT_TRUE(WaitReady());
  sim.Command("start silent");
  const base::Error err = client->WritePacket(Tone(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Stream start is timed out");
  EXPECT_EQ(State().lastError.Code, 3006);
  EXPECT_FALSE(State().isSending);
  sim.Command("start ok");
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  EXPECT_TRUE(Eventually([&] { return sim.Count(IsCommand("start_stream")) == 2; }));
  // The late answer to the first start_stream would be ignored; the second one was taken.
  ASSERT_FALSE(client->WritePacket(nullptr, false));
}

// An online status that arrives while a start waits must not disarm the stream start timer, so the
// write still ends with the time-out.
TEST_F(ClientTest, RepeatedOnlineStatusKeepsTheStreamStartTimeOut) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Timing t = FastTiming();
  t.streamStartTimeout = 1s;
  Start(VoclySettings(sim.url()), t);
  ASSERT_TRUE(WaitReady());
  sim.Command("start silent");
  // The write runs on another thread, since it blocks until the start is answered or times out.
  auto write = std::async(std::launch::async, [&] { return client->WritePacket(Tone(), false); });
  ASSERT_TRUE(sim.WaitFor(IsCommand("start_stream")));
  sim.Command("status Dispatch online");
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready) << "the stream start never timed out";
  EXPECT_EQ(write.get().message(), "Stream start is timed out");
  EXPECT_EQ(State().lastError.Code, 3006);
}

// Starts are answered 500 ms late. Meanwhile a second writer is refused even with priority, and so
// is an end sent early. The first writer then succeeds, and the stream is live until its own end.
TEST_F(ClientTest, SecondWriterWhileAStartIsPendingIsRefusedAndTheFirstGetsItsReply) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("startdelay 500");
  auto first = std::async(std::launch::async, [&] { return client->WritePacket(Tone(), false); });
  ASSERT_TRUE(sim.WaitFor(IsCommand("start_stream")));
  // The priority flag does not override a start that is still pending.
  const base::Error second = client->WritePacket(Tone(), true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.message(), "Outgoing message is starting");
  const base::Error end = client->WritePacket(nullptr, false);
  ASSERT_TRUE(end);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(State().isSending);
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  EXPECT_TRUE(sim.WaitFor(IsCommand("stop_stream")));
}

// Two races with a drop. A writer waiting for its stream id is answered "disconnected". A writer
// looping in the middle of a message gets some error. Neither one blocks, and after a third
// connection whole messages are sent again.
TEST_F(ClientTest, WritesRacingTheEndOfTheConnectionAreAnsweredAndNeverHang) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());

  // A first packet waiting for its stream id is answered when the connection ends under it.
  sim.Command("start silent");
  auto first = std::async(std::launch::async, [&] { return client->WritePacket(Tone(), false); });
  ASSERT_TRUE(sim.WaitFor(IsCommand("start_stream")));
  sim.Command("drop");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the writer waits for nothing";
  // The answer comes from the flushed buffered request, not from a time-out, which would give a
  // different message.
  EXPECT_EQ(first.get().message(), "disconnected");

  // A writer in the middle of a message while the connection ends: it is refused, not held.
  sim.Command("start ok");
  ASSERT_TRUE(Eventually([&] { return sim.Count(IsEvent("connected")) == 2; }));
  ASSERT_TRUE(WaitReady());
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  auto writer = std::async(std::launch::async, [&] {
    base::Error refused;
    // Keeps writing until a write fails, which only the drop can cause.
    while (!refused)
      refused = client->WritePacket(Tone(), false);
    return refused;
  });
  sim.Command("drop");
  ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "the writer waits for nothing";
  EXPECT_TRUE(writer.get());

  // The connector comes back and sends whole messages again.
  ASSERT_TRUE(Eventually([&] { return sim.Count(IsEvent("connected")) == 3; }));
  ASSERT_TRUE(WaitReady());
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  EXPECT_TRUE(sim.WaitFor(IsCommand("stop_stream")));
}

// The incoming message arrives as 10 packets of 60 ms, each 960 values at 16000 Hz mono, followed
// by one end.
TEST_F(ClientTest, ReceivesAnIncomingMessage) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("play 77 tone:1000:600 60 16000 1");
  ASSERT_TRUE(sim.WaitForEvent("play_done"));
  ASSERT_TRUE(Eventually([&] { return recorder->Ends() == 1; }));
  const auto packets = recorder->Packets();
  ASSERT_EQ(packets.size(), 10u);
  for (const auto& p : packets) {
    EXPECT_EQ(p->GetData().size(), 960u);
    EXPECT_EQ(p->GetSampleRate(), 16000);
    EXPECT_EQ(p->GetChannelsNum(), 1);
  }
  EXPECT_FALSE(State().isReceiving);
}

// At 48000 Hz stereo, a 20 ms packet holds 960 frames, which is 1920 interleaved values.
TEST_F(ClientTest, IncomingStereoMessageKeepsItsChannels) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("play 5 tone:1000:200 20 48000 2");
  ASSERT_TRUE(Eventually([&] { return recorder->Ends() == 1; }));
  const auto packets = recorder->Packets();
  ASSERT_EQ(packets.size(), 10u);
  EXPECT_EQ(packets[0]->GetChannelsNum(), 2);
  EXPECT_EQ(packets[0]->GetData().size(), 1920u);
}

// The first on_stream_start carries a codec header the connector rejects, so it records 3005 and
// does not start receiving. A later start followed at once by a stop with no audio toggles
// isReceiving but sends no end to the link.
TEST_F(ClientTest, IncomingAudioFaults) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  // A stream without a usable format is not received; the connection stays.
  sim.Command(
      R"(send {"command":"on_stream_start","stream_id":9,"codec_header":"gD4BAA==","packet_duration":60})");
  ASSERT_TRUE(WaitError(3005));
  EXPECT_FALSE(State().isReceiving);
  // An empty stop is not passed on.
  sim.Command(
      R"(send {"command":"on_stream_start","stream_id":10,"codec_header":"gD4BPA==","packet_duration":60})");
  ASSERT_TRUE(Eventually([&] { return State().isReceiving; }));
  sim.Command(R"(send {"command":"on_stream_stop","stream_id":10})");
  ASSERT_TRUE(Eventually([&] { return !State().isReceiving; }));
  EXPECT_EQ(recorder->Ends(), 0);
  EXPECT_TRUE(Ready());
}

// Once the link refuses the first packet, the rest of the message and its end are dropped.
TEST_F(ClientTest, DeliveryFailureDropsTheRestOfTheMessage) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  recorder->Refuse(base::Error("refused"));
  sim.Command("play 8 tone:1000:600 60 16000 1");
  ASSERT_TRUE(sim.WaitForEvent("play_done"));
  ASSERT_TRUE(Eventually([&] { return !State().isReceiving; }));
  std::this_thread::sleep_for(100ms);
  // The 100 ms pause gives any late delivery time to appear before the count is taken.
  EXPECT_EQ(recorder->Packets().size(), 1u);
  EXPECT_EQ(recorder->Ends(), 0);
}

// A plain write during an incoming message is refused with code 1004. A priority write starts
// sending while the incoming message continues. After the server stops stream 100, the next
// incoming message is ignored once with code 1003, and the one after it is delivered.
TEST_F(ClientTest, PriorityWriterInterruptsAnIncomingMessageAndTheNextStartIsRefused) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("play 21 tone:1000:3000 60 16000 1");
  ASSERT_TRUE(Eventually([&] { return State().isReceiving; }));

  const base::Error busy = client->WritePacket(Tone(), false);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy.message(), "Client busy. Incoming message");
  EXPECT_EQ(State().lastError.Code, 1004);

  // The priority write starts an outgoing stream at once, taking stream id 100 from the simulator.
  ASSERT_FALSE(client->WritePacket(Tone(), true));
  const ClientState sending = State();
  EXPECT_TRUE(sending.isSending);
  EXPECT_TRUE(sending.isReceiving);  // the incoming message is not ended
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  // The server cuts the outgoing message short; the priority mark stays.
  sim.Command("stopstream 100");
  ASSERT_TRUE(Eventually([&] { return !State().isSending; }));
  ASSERT_TRUE(sim.WaitForEvent("play_done"));
  ASSERT_TRUE(Eventually([&] { return recorder->Ends() == 1; }));

  const std::size_t before = recorder->Packets().size();
  sim.Command("play 22 tone:1000:300 60 16000 1");
  ASSERT_TRUE(WaitError(1003));
  EXPECT_EQ(State().lastError.Err.message(), "Ignored incoming message. Outgoing is sending");
  ASSERT_TRUE(Eventually([&] { return sim.Count(IsEvent("play_done")) == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder->Packets().size(), before);
  // Refused once: the next one is received.
  sim.Command("play 23 tone:1000:300 60 16000 1");
  EXPECT_TRUE(Eventually([&] { return recorder->Ends() == 2; }));
}

// A kick records 3009 with the account text and stops the connector. Writes then get "Client is
// not running", and no new connection opens.
TEST_F(ClientTest, KickedStopsTheConnectorForGood) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("kick");
  ASSERT_TRUE(Eventually(
      [&] { return client->WritePacket(Tone(), false).message() == "Client is not running"; }));
  const ClientState s = State();
  EXPECT_EQ(s.lastError.Code, 3009);
  EXPECT_EQ(s.lastError.Err.message(), "account radio1 is signed in elsewhere");
  EXPECT_FALSE(Ready());
  // 400 ms is four reconnect delays, long enough for a retry to show had one been scheduled.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sim.Count(IsEvent("connected")), 1u);
  EXPECT_TRUE(service.Jobs.WaitFor(20s));
}

// Tearing down while sending must not replace the kick as the last error.
TEST_F(ClientTest, KickedWhileSendingKeepsTheKickAsTheReason) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_TRUE(Eventually([&] { return State().isSending; }));
  sim.Command("kick");
  // Packets keep coming while the connector tears its connection down.
  ASSERT_TRUE(Eventually(
      [&] { return client->WritePacket(Tone(), false).message() == "Client is not running"; }));
  EXPECT_TRUE(service.Jobs.WaitFor(20s));
  const ClientState s = State();
  EXPECT_EQ(s.lastError.Code, 3009);
  EXPECT_EQ(s.lastError.Err.message(), "account radio1 is signed in elsewhere");
}

// Stop with a reason keeps the last recorded error (3008 here). Stop without a reason leaves code
// 0.
TEST_F(ClientTest, StopWithAReasonKeepsTheLastErrorWithoutOneTheStateIsEmpty) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  sim.Command("send {\"command\":\"x\",\"error\":\"kept\"}");
  ASSERT_TRUE(WaitError(3008));
  client->Stop(base::Error("shutting down"));
  core::ClientStatus status = client->StatusSnapshot();
  EXPECT_FALSE(status.IsReady());
  EXPECT_EQ(status.GetLastError().Code, 3008);
  EXPECT_EQ(client->WritePacket(Tone(), false).message(), "Client is not running");
  client.reset();

  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  client->Stop({});
  status = client->StatusSnapshot();
  EXPECT_FALSE(status.IsReady());
  EXPECT_EQ(status.GetLastError().Code, 0);
}

// The encoder refuses 44100 Hz with code 3004 before any start_stream is sent.
TEST_F(ClientTest, EncoderRefusesUnsupportedRates) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url()));
  ASSERT_TRUE(WaitReady());
  const base::Error err = client->WritePacket(Tone(882, 44100), false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("unable to create opus encoder: "));
  EXPECT_TRUE(err.message().ends_with(" sampleRate 44100 channels 1")) << err.message();
  EXPECT_EQ(State().lastError.Code, 3004);
  EXPECT_EQ(sim.Count(IsCommand("start_stream")), 0u);
}

// Tracing writes one file per stream, named by direction and stream id, and the default deletion
// duration is 10 minutes. Both trace streams are closed once their messages end.
TEST_F(ClientTest, TracesBothDirections) {
  SimProcess sim;
  ASSERT_TRUE(sim.ok());
  const auto dir =
      std::filesystem::temp_directory_path() / ("vocly-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto settings = VoclySettings(sim.url());
  settings.audio_trace_enabled = "false";  // any text turns tracing on
  settings.trace_file_folder = dir.string();
  Start(settings);
  ASSERT_NE(vocly().Tracer(), nullptr);
  EXPECT_EQ(vocly().Tracer()->DeletionDuration(), std::chrono::minutes(10));
  ASSERT_TRUE(WaitReady());

  sim.Command("play 31 tone:1000:300 60 16000 1");
  ASSERT_TRUE(Eventually([&] { return recorder->Ends() == 1; }));
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("stream_Incoming_31_"));
  EXPECT_TRUE(names[1].starts_with("stream_Outgoing_100_"));
  // Each file is a 44-byte header plus 2 bytes per value. The incoming file holds 5 packets of 960
  // values and the outgoing file holds 3.
  EXPECT_EQ(std::filesystem::file_size(dir / names[0]), 44u + 5 * 960 * 2);
  EXPECT_EQ(std::filesystem::file_size(dir / names[1]), 44u + 3 * 960 * 2);
  EXPECT_EQ(vocly().Tracer()->StreamCount(), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge::vocly::testing
