// Requests to the management server, dispatched in-process through RestServer::ServeHTTP (the
// listener's parsing is Boost.Beast's): path and identifier extraction, the bodies of every
// editing route and of the legacy import and report routes. Each request meets the same
// configuration file. Every answer has one status, JSON answers are JSON, no answer shows a
// stored secret, HTML comes only with a console file that was found (so no request text comes
// back as markup), and whatever an edit wrote loads again.
//
// Input: method, NUL, path (with an optional "?query"), NUL, body, NUL, remote address.
// POST /reports uploads and GET /devices opens the audio devices, so they are not dispatched;
// the report body is read by its own reader instead.
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config/app_configuration.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/connector.h"
#include "bridge/jps/validate_config.h"
#include "bridge/usbgw/legacy_converter.h"
#include "bridge/usbgw/validate_config.h"
#include "bridge/vocly/validate_config.h"
#include "config/json_text.h"
#include "config/startup_options.h"
#include "fuzz_support.h"
#include "management/rest_server.h"
#include "report/report.h"

namespace {

namespace bc = bridge::config;
namespace core = bridge::core;
namespace mg = management;

constexpr const char* kKeyText = "VyJxFXvs2kaTvnq2VtBmt8zxbONIMiyOCrd0W5kYCg4=";
constexpr std::string_view kPassword = "fuzz-password-5b1e";
constexpr std::string_view kToken = "fuzz-token-9c2d";

// Two links with every connector type; the secrets are stored in clear and must never be shown.
const std::string kConfiguration = R"({
  "links": [
    {"id": "L1", "name": "First", "priority": "vocly-channel-api", "connectors": [
      {"id": "C1", "type": "vocly-channel-api", "name": "Vocly",
       "channel_api_url": "wss://user:pw@channels.example.net/ws", "username": "bridge",
       "password": ")" + std::string(kPassword) +
                                   R"(", "token": ")" + std::string(kToken) + R"(",
       "channel": "dispatch"},
      {"id": "C2", "type": "jps-roip", "name": "Gateway", "remote_ip": "192.0.2.10",
       "remote_port": 1221, "local_ip": "0.0.0.0", "local_port": 1222}
    ]},
    {"id": "L2", "name": "Second", "connectors": [
      {"id": "C3", "type": "vocly-usb-gateway", "name": "USB", "playback_device": "Speakers",
       "recording_device": "Microphone", "serial_port": "/dev/ttyUSB0", "tx_serial_port": true,
       "rx_serial_port": false, "tx_line": "RTS", "tx_active_high": true}
    ]}
  ],
  "rest_server": {"listen_address": "127.0.0.1:0"}
})";

// Collects one answer the way the listener would send it.
class Answer final : public mg::ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override {
    if (!flushed_)
      headers_[name] = std::move(value);
  }
  // Only the first value of a header is looked at.
  void AddHeader(std::string name, std::string value) override {
    if (!flushed_)
      headers_.emplace(std::move(name), std::move(value));
  }
  void WriteHeader(int status) override {
    if (!flushed_ && status_ == 0)
      status_ = status;
  }
  void Write(std::string_view data) override {
    if (!flushed_)
      body_.append(data);
  }
  void Flush() override { flushed_ = true; }

  int Status() const { return status_ == 0 ? 200 : status_; }
  std::string Header(const std::string& name) const {
    auto found = headers_.find(name);
    return found == headers_.end() ? std::string() : found->second;
  }
  const std::string& Body() const { return body_; }

 private:
  std::map<std::string, std::string> headers_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

// A connector that is up at once and starts nothing. Its status type is its own, so that a link
// check has no Channel API connector to wait a second for.
class StandIn final : public core::RadioClient {
 public:
  explicit StandIn(const bc::ConnectorConfig& config) : id_(config.id), name_(config.name) {}
  std::string GetDisplayName() override { return name_; }
  std::string GetID() override { return id_; }
  std::string GetType() override { return "stand-in"; }
  bool IsFullDuplex() override { return false; }
  bool IsReady() override { return true; }
  core::ClientStatus StatusSnapshot() override { return {}; }
  void Stop(base::Error) override {}
  base::Error WritePacket(core::PcmPacketPtr, bool) override { return {}; }

 private:
  std::string id_;
  std::string name_;
};

void registerTypes() {
  using Check =
      base::Error (*)(bc::ConnectorConfig&, const boost::json::object&, std::vector<std::string>&);
  const std::pair<const char*, Check> types[] = {
      {"jps-roip", bridge::jps::CheckConfig},
      {"vocly-channel-api", bridge::vocly::CheckConfig},
      {"vocly-usb-gateway", bridge::usbgw::CheckConfig},
  };
  for (const auto& [type, check] : types) {
    core::Connector record(
        [](core::BridgeService&, bc::ConnectorConfig& config, std::shared_ptr<core::PacketReader>,
           const std::string&, bool) -> std::shared_ptr<core::RadioClient> {
          return std::make_shared<StandIn>(config);
        },
        [check = check](bc::ConnectorConfig& config, const boost::json::object& raw) {
          std::vector<std::string> notices;
          return check(config, raw, notices);
        });
    if (std::string_view(type) == "vocly-usb-gateway") {
      // Audio endpoints as a Windows machine would list them.
      record.ImportLegacy = [](const boost::json::object& members) {
        return bridge::usbgw::ConvertLegacyMembers(members, [] {
          return platform::AudioEndpointMapResult{
              platform::AudioEndpointMap{{"{0.0.0.00000000}.{playback}", "Speakers (USB Audio)"},
                                         {"{0.0.1.00000000}.{capture}", "Microphone (USB Audio)"}},
              {}};
        });
      };
    }
    core::RegisterConnector(type, std::move(record));
  }
}

std::string stem() {
  return (fuzz::ScratchDir() / "rezaridezur").string();
}
std::string mainFile() {
  return stem() + ".json";
}

void writeConfiguration() {
  std::ofstream(mainFile(), std::ios::binary | std::ios::trunc) << kConfiguration;
}

// The server of the current generation; a new one once an edit or a restart has ended it.
class Generation {
 public:
  mg::RestServer& Server() {
    if (server_ && ended())
      server_.reset();
    if (!server_) {
      auto service = std::make_shared<core::BridgeService>("1.0.0");
      service->ConfigFilePath = mainFile();
      mg::RestServerTiming timing;
      timing.shutdownGrace = std::chrono::milliseconds(10);
      // Started because a restart stops it; requests never reach its socket.
      server_ = mg::NewRestServer(service, bc::RestServerConfig{"127.0.0.1:0"}, timing);
      server_->Start();
      FUZZ_CHECK(server_->WaitForPort(std::chrono::seconds(30)));
    }
    return *server_;
  }

 private:
  // Once a restart has begun the gate turns every edit away.
  bool ended() {
    if (!server_->Edits.Enter())
      return true;
    server_->Edits.Leave(false);
    return false;
  }

  std::shared_ptr<mg::RestServer> server_;
};

Generation& generation() {
  static Generation g;
  return g;
}

mg::HttpRequest request(const std::vector<std::string_view>& parts) {
  mg::HttpRequest r;
  r.method = std::string(parts[0]);
  const std::string_view target = parts.size() > 1 ? parts[1] : "/";
  const std::size_t question = target.find('?');
  r.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    r.query = std::string(target.substr(question + 1));
  if (parts.size() > 2)
    r.body = std::string(parts[2]);
  r.remoteAddr = parts.size() > 3 ? std::string(parts[3]) : "127.0.0.1:40000";
  r.headers = {{"Host", "127.0.0.1:8810"}, {"Content-Type", "application/json"}};
  return r;
}

bool isStaticPath(const std::string& path) {
  return !mg::StaticContentType(path == "/" ? "/index.htm" : path).empty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  ::setenv("CONFIG_KEY", kKeyText, 1);
  ::setenv("REZARIDEZUR_REPORT_URL", "https://127.0.0.1:9/report", 1);
  bc::ResetStartupConfigForTesting();
  config::SetStartupArgs(std::vector<std::string>{"rezaridezur", "-c", stem(), "-e", "dev"});
  registerTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mg::HttpRequest r = request(fuzz::SplitAtNul(data, size, 4));
  (void)report::readReportUserData(r.body);
  if ((r.method == "POST" && r.path == "/reports") || (r.method == "GET" && r.path == "/devices"))
    return 0;

  writeConfiguration();
  Answer answer;
  generation().Server().ServeHTTP(answer, r);

  const int status = answer.Status();
  FUZZ_CHECK(status == 200 || status == 400 || status == 403 || status == 404 || status == 500 ||
             status == 503);
  const std::string type = answer.Header("Content-Type");
  if (type == "application/json")
    FUZZ_CHECK(config::ParseJson(answer.Body()));
  // Markup only for a console file that was found: request text never comes back as HTML.
  if (type.starts_with("text/html"))
    FUZZ_CHECK(status == 200 && isStaticPath(r.path));
  for (std::string_view secret : {kPassword, kToken}) {
    const bool carried = r.path.find(secret) != std::string::npos ||
                         r.query.find(secret) != std::string::npos ||
                         r.body.find(secret) != std::string::npos;
    FUZZ_CHECK(carried || answer.Body().find(secret) == std::string::npos);
  }

  const bc::LoadedConfiguration loaded = bc::NewAppConfiguration(fuzz::SilentLogger());
  if (loaded.error)
    std::fprintf(stderr, "configuration no longer loads: %s\n", loaded.error.message().c_str());
  FUZZ_CHECK(!loaded.error);
  return 0;
}
