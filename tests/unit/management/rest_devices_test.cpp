#include <gtest/gtest.h>

#include <string>

#include "bridge/core/bridge_service.h"
#include "management/rest_server.h"
#include "recording_writer.h"
#include "support/scratch_dir.h"

// The console's device lists as the bridge found them at its start: a machine without audio
// devices, or whose audio back-end fails, still answers, with the lists left out.
namespace management {
namespace {

using bridge::core::AudioDeviceNames;

TEST(RestDevicesTest, ListsAsTheBridgeFoundThemAtItsStart) {
  struct Case {
    std::string what;
    base::Result<AudioDeviceNames> listed;
    std::string body;
  };
  const Case cases[] = {
      {"no devices", AudioDeviceNames{}, "{\"status\":\"ok\"}\n"},
      {"back-end failed", base::Error("no audio back-end"), "{\"status\":\"ok\"}\n"},
      {"playback only", AudioDeviceNames{{"Speakers"}, {}},
       "{\"playbackDevices\":[\"Speakers\"],\"status\":\"ok\"}\n"},
      {"both", AudioDeviceNames{{"Speakers"}, {"Microphone"}},
       "{\"playbackDevices\":[\"Speakers\"],\"captureDevices\":[\"Microphone\"],"
       "\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    testsupport::ScratchDir dir("rez-devices");
    bridge::config::AppConfiguration configuration;
    configuration.FileName = (dir / "bridge").string();
    configuration.links.emplace();
    auto service = bridge::core::NewBridgeService(configuration, "1", [&c] { return c.listed; });
    auto server = NewRestServer(service, bridge::config::RestServerConfig{"127.0.0.1:0"});
    testing::RecordingWriter w;
    HttpRequest r;
    r.method = "GET";
    r.path = "/devices";
    r.remoteAddr = "127.0.0.1:5000";
    server->ServeHTTP(w, r);
    EXPECT_EQ(w.code(), 200) << c.what;
    EXPECT_EQ(w.headers["Content-Type"], "application/json") << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace management
