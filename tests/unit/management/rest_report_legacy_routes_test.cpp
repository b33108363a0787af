#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "bridge/config/connector_types.h"
#include "bridge/config/legacy_import.h"
#include "bridge/core/bridge_service.h"
#include "config/endpoints.h"
#include "management/rest_server.h"
#include "report/report_defaults.h"
#include "support/edit_test_support.h"

namespace management {
namespace {

using namespace edittest;

class StringWriter : public ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override { headers[name] = value; }
  void AddHeader(std::string name, std::string value) override { headers[name] = value; }
  void WriteHeader(int code) override { status = code; }
  void Write(std::string_view data) override { body.append(data); }
  void Flush() override {}

  std::map<std::string, std::string> headers;
  int status = 200;
  std::string body;
};

class ReportAndLegacyRoutes : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    service_ = std::make_shared<bridge::core::BridgeService>("1.28.1");
    service_->ConfigFilePath = path();
    // Never started: these routes neither restart nor need the listener.
    server_ = NewRestServer(service_, bridge::config::RestServerConfig{"127.0.0.1:0"});
  }

  StringWriter call(RestServer::Operation operation, const std::string& body = "") {
    HttpRequest request;
    request.body = body;
    StringWriter w;
    ((*server_).*operation)(w, request);
    return w;
  }

  std::string channelApiLink(const std::string& url) const {
    return R"({"links":[{"id":"L","connectors":[{"id":"V","type":"vocly-channel-api",)"
           R"("name":"v","username":"alice","channel_api_url":")" +
           url + R"("}]}]})";
  }

  std::shared_ptr<bridge::core::BridgeService> service_;
  std::shared_ptr<RestServer> server_;
};

TEST_F(ReportAndLegacyRoutes, ReportDefaultsComeFromTheFileNamedByThePath) {
  writeConfig(channelApiLink("wss://enterprise.example/ws/ACME/"));
  report::ReportDefaults defaults = report::GenerateReportUserData(path());
  ASSERT_FALSE(defaults.error) << defaults.error.message();
  EXPECT_EQ(defaults.data.account, "alice");
  EXPECT_EQ(defaults.data.network, "acme");

  writeConfig(channelApiLink("wss://" + config::PublicChannelApiHost() + "/ws/"));
  defaults = report::GenerateReportUserData(path());
  EXPECT_EQ(defaults.data.account, "alice");
  EXPECT_EQ(defaults.data.network, "");
}

TEST_F(ReportAndLegacyRoutes, GetConfigAnswersEmptyDefaultsWhenTheFileIsMissing) {
  report::ReportDefaults defaults = report::GenerateReportUserData(path());
  EXPECT_TRUE(defaults.error);
  StringWriter w = call(&RestServer::GetConfigData);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.headers["Content-Length"], std::to_string(w.body.size()));
  EXPECT_EQ(w.body, R"({"account":"","network":"","email":"","message":""})");
}

TEST_F(ReportAndLegacyRoutes, GetConfigAnswersTheDefaults) {
  writeConfig(channelApiLink("wss://enterprise.example/ws/net1"));
  StringWriter w = call(&RestServer::GetConfigData);
  EXPECT_EQ(w.body, R"({"account":"alice","network":"net1","email":"","message":""})");
}

TEST_F(ReportAndLegacyRoutes, ReportWithABodyThatIsNotJson) {
  StringWriter w = call(&RestServer::SendReportToVocly, "{not json");
  EXPECT_EQ(w.body, R"({"error":"invalid json received"})");
}

TEST_F(ReportAndLegacyRoutes, LegacyImportAnswers) {
  bridge::config::ConnectorType usbGateway;
  usbGateway.ImportLegacy =
      [](const boost::json::object& members) -> base::Result<bridge::config::LegacyConnectors> {
    if (!members.contains("RadioSettings"))
      return base::Error("unsupported file format");
    bridge::config::LegacyConnectors connectors;
    connectors.channelApi.type = "vocly-channel-api";
    connectors.usbGateway.type = "vocly-usb-gateway";
    return connectors;
  };
  bridge::config::ScopedConnectorRegistration registration("vocly-usb-gateway", usbGateway);
  EXPECT_EQ(call(&RestServer::ProcessLegacyConfig).body, R"({"status":"ok"})");
  EXPECT_EQ(call(&RestServer::ProcessLegacyConfig, "{}").body,
            R"({"error":"unsupported file format"})");
  auto answer =
      boost::json::parse(call(&RestServer::ProcessLegacyConfig, R"({"RadioSettings":{}})").body)
          .as_object();
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["link"].as_object()["name"], "New link");
  EXPECT_EQ(answer["link"].as_object()["connectors"].as_array().size(), 2u);
}

}  // namespace
}  // namespace management
