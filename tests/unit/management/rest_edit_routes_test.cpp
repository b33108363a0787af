#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <map>
#include <thread>

#include "bridge/core/bridge_service.h"
#include "management/edit_gate.h"
#include "management/rest_server.h"
#include "recording_writer.h"
#include "support/edit_test_support.h"

namespace management {
namespace {

using namespace edittest;
using bridge::config::ConnectorConfig;
using bridge::config::ScopedConnectorRegistration;
using bridge::core::BasicClientStatus;
using bridge::core::BridgeService;
using bridge::core::Connector;
using bridge::core::LastError;
using bridge::core::PacketReader;
using bridge::core::RadioClient;

using ::testing::HasSubstr;

using testing::RecordingWriter;

class RestEditRoutes : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    writeConfig(kTwoLinks);
    service_ = std::make_shared<bridge::core::BridgeService>("1.28.1");
    service_->ConfigFilePath = path();
    RestServerTiming timing;
    timing.shutdownGrace = std::chrono::milliseconds(50);
    server_ = NewRestServer(service_, bridge::config::RestServerConfig{"127.0.0.1:0"}, timing);
    server_->Start();
    auto port = server_->WaitForPort(std::chrono::seconds(30));
    ASSERT_TRUE(port);
    port_ = *port;
  }
  void TearDown() override {
    server_.reset();
    EditFixture::TearDown();
  }

  RecordingWriter call(RestServer::Operation operation, const std::string& method,
                       const std::string& target, const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    request.path = target;
    request.body = body;
    request.remoteAddr = "127.0.0.1:40000";
    RecordingWriter w;
    ((*server_).*operation)(w, request);
    return w;
  }

  // True while the server still accepts connections, i.e. no restart has ended it.
  bool serving() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  std::shared_ptr<bridge::core::BridgeService> service_;
  std::shared_ptr<RestServer> server_;
  unsigned short port_ = 0;
};

TEST_F(RestEditRoutes, GetConnectorAnswersTheConnectorWithSecretsMasked) {
  writeConfig(R"({"links":[{"id":"L","connectors":[
      {"id":"V","type":"vocly-channel-api","name":"v","username":"u","password":"hunter2",
       "channel_api_url":"wss://u:hunter3@host/ws/net"}]}]})");
  RecordingWriter w = call(&RestServer::GetConnector, "GET", "/links/L/connectors/V");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  auto answer = boost::json::parse(w.body).as_object();
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["linkID"], "L");
  EXPECT_EQ(answer["connector"].as_object()["password"], "********");
  EXPECT_EQ(answer["connector"].as_object()["username"], "u");
  EXPECT_EQ(answer["connector"].as_object()["channel_api_url"], "wss://********@host/ws/net");
  EXPECT_THAT(w.body, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(w.body, ::testing::Not(HasSubstr("hunter3")));
}

TEST_F(RestEditRoutes, PlainTextFailures) {
  const std::string kLongName(257, 'n');
  const std::string kTooLong = "Bad request: a name has 257 characters; at most 256 are allowed\n";
  struct Case {
    RestServer::Operation operation;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {&RestServer::GetConnector, "GET", "/links/L1", "", 404, "Bad route\n"},
      {&RestServer::GetConnector, "GET", "/links/L1/connectors/", "", 404, "Bad route\n"},
      {&RestServer::GetConnector, "GET", "/links/L1/connectors/C9", "", 404,
       "Connector not found: connector with ID C9 not found in link with ID L1\n"},
      {&RestServer::UpdateHandler, "PUT", "/links/L1", "not json", 400, "Bad request: "},
      {&RestServer::UpdateHandler, "PUT", "/links/L9", R"({"name":"x"})", 500,
       "Failed to update link: no link with ID L9 found\n"},
      {&RestServer::UpdateHandler, "PUT", "/links/L1/connectors/C9",
       R"({"type":"jps-roip","remote_ip":"1.1.1.1"})", 500,
       "Failed to update connector: connector with ID C9 not found in link with ID L1\n"},
      {&RestServer::AddHandler, "POST", "/links/L9/connectors/",
       R"({"type":"jps-roip","remote_ip":"1.1.1.1"})", 500,
       "Failed to create connector: no link with ID L9 found\n"},
      {&RestServer::AddHandler, "POST", "/links/L1/connectors/", "{", 500,
       "Failed to create connector: invalid json received\n"},
      {&RestServer::AddHandler, "POST", "/elsewhere", "{}", 404, "Bad route\n"},
      {&RestServer::DeleteHandler, "DELETE", "/other/L1", "", 404, "Bad route\n"},
      // Names longer than 256 characters, wherever a body carries one.
      {&RestServer::UpdateHandler, "PUT", "/links/L1", R"({"name":")" + kLongName + R"("})", 400,
       kTooLong},
      {&RestServer::UpdateHandler, "PUT", "/links/L1/connectors/C1",
       R"({"type":"jps-roip","remote_ip":"1.1.1.1","Name":")" + kLongName + R"("})", 400, kTooLong},
      {&RestServer::AddHandler, "POST", "/links/L1/connectors/",
       R"({"type":"jps-roip","remote_ip":"1.1.1.1","name":")" + kLongName + R"("})", 400, kTooLong},
      {&RestServer::AppendLinkHandler, "POST", "/config/link",
       R"({"name":")" + kLongName + R"(","connectors":[]})", 400, kTooLong},
      {&RestServer::AppendLinkHandler, "POST", "/config/link",
       R"({"name":"ok","connectors":[{"type":"jps-roip","name":")" + kLongName + R"("}]})", 400,
       kTooLong},
  };
  const std::string before = fileText();
  for (const Case& tc : cases) {
    RecordingWriter w = call(tc.operation, tc.method, tc.target, tc.body);
    EXPECT_EQ(w.code(), tc.status) << tc.target;
    EXPECT_EQ(w.headers["Content-Type"], "text/plain; charset=utf-8") << tc.target;
    EXPECT_TRUE(w.body.starts_with(tc.text)) << tc.target << ": " << w.body;
    EXPECT_EQ(fileText(), before) << tc.target;
  }
  EXPECT_TRUE(serving());
}

TEST_F(RestEditRoutes, UnreadableConfigurationIsResourceNotFound) {
  writeConfig("{ broken");
  EXPECT_EQ(call(&RestServer::GetConnector, "GET", "/links/L1/connectors/C1").body,
            "Resource not found\n");
  EXPECT_EQ(call(&RestServer::DeleteHandler, "DELETE", "/links/L1").body, "Resource not found\n");
  EXPECT_EQ(call(&RestServer::UpdateHandler, "PUT", "/links/L1", "{}").body,
            "Resource not found\n");
  RecordingWriter add = call(&RestServer::AddHandler, "POST", "/links/L1/connectors/", "{}");
  EXPECT_EQ(add.code(), 500);
  EXPECT_THAT(add.body, ::testing::StartsWith("Resource not found: "));
  EXPECT_EQ(fileText(), "{ broken");
  EXPECT_TRUE(serving());
}

TEST_F(RestEditRoutes, SuccessfulEditAnswersOkAndRestarts) {
  RecordingWriter w = call(&RestServer::UpdateHandler, "PUT", "/links/L1", R"({"name":"New"})");
  EXPECT_EQ(w.body, R"({"status":"ok"})");
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_THAT(fileText(), HasSubstr("\"name\": \"New\""));
  server_->Wait();
  EXPECT_FALSE(serving());
  // Once the restart has begun, this server takes no more edits.
  const std::string before = fileText();
  RecordingWriter late = call(&RestServer::DeleteHandler, "DELETE", "/links/L1");
  EXPECT_EQ(late.code(), 503);
  EXPECT_EQ(fileText(), before);
}

TEST_F(RestEditRoutes, DeleteOfAMissingConnectorIsASuccess) {
  RecordingWriter w = call(&RestServer::DeleteHandler, "DELETE", "/links/L1/connectors/nope");
  EXPECT_EQ(w.body, R"({"status":"ok"})");
  server_->Wait();
}

TEST_F(RestEditRoutes, AppendLinkWithEmptyBodyRestartsWithoutWriting) {
  const std::string before = fileText();
  RecordingWriter w = call(&RestServer::AppendLinkHandler, "POST", "/config/link");
  EXPECT_EQ(w.body, R"({"status":"ok"})");
  EXPECT_EQ(fileText(), before);
  server_->Wait();
  EXPECT_FALSE(serving());
}

TEST_F(RestEditRoutes, FailedAppendIsAReplyErrorWithoutRestart) {
  const std::string before = fileText();
  RecordingWriter w =
      call(&RestServer::AppendLinkHandler, "POST", "/config/link", R"({"priority":"pager"})");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, R"({"error":"invalid priority connector type 'pager'"})");
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(serving());
}

TEST_F(RestEditRoutes, AppendedLinkIsStored) {
  RecordingWriter w = call(&RestServer::AppendLinkHandler, "POST", "/config/link",
                           R"({"name":"Added","connectors":[
        {"type":"jps-roip","name":"a","remote_ip":"1.1.1.1"}]})");
  EXPECT_EQ(w.body, R"({"status":"ok"})");
  bridge::config::AppConfiguration stored = loadOk();
  ASSERT_EQ(stored.links->size(), 3u);
  EXPECT_EQ(stored.links->back().name, "Added");
  server_->Wait();
}

// A Channel API stand-in that never becomes ready, so a link check of it runs its whole
// length; tells when the check first looked at it.
std::shared_ptr<RadioClient> neverReady(BridgeService& service, const ConnectorConfig& config,
                                        std::promise<void>& looked) {
  bridge::core::testing::FakeBehaviour behaviour;
  behaviour.ready = false;
  behaviour.status = [&looked](int look) {
    if (look == 0)
      looked.set_value();
    return BasicClientStatus(false, false, false, 0, LastError{});
  };
  auto client = std::make_shared<bridge::core::testing::FakeClient>(config, std::move(behaviour));
  client->CountIn(service);
  return client;
}

TEST_F(RestEditRoutes, RestartCancelsARunningLinkCheckInsteadOfWaitingForIt) {
  std::promise<void> looked;
  ScopedConnectorRegistration never(
      "vocly-channel-api", Connector{[&looked](BridgeService& service, ConnectorConfig& config,
                                               std::shared_ptr<PacketReader>, const std::string&,
                                               bool) -> std::shared_ptr<RadioClient> {
                                       return neverReady(service, config, looked);
                                     },
                                     {}});
  const std::string before = fileText();
  RecordingWriter append;
  std::jthread appending([&] {
    append = call(&RestServer::AppendLinkHandler, "POST", "/config/link",
                  R"({"name":"Slow","connectors":[{"type":"vocly-channel-api","name":"v"}]})");
  });
  looked.get_future().wait();

  RecordingWriter restart = call(&RestServer::Restart, "PUT", "/restart");
  EXPECT_EQ(restart.body, R"({"status":"ok"})");
  appending.join();
  EXPECT_EQ(append.body, R"({"error":"link check cancelled: the bridge is restarting"})");
  EXPECT_EQ(fileText(), before);
  // The restart asked for while the check ran still ends the generation.
  server_->Wait();
  EXPECT_FALSE(serving());
}

TEST(EditGate, OneRestartFollowsTheLastRequestOfABatch) {
  EditGate gate;
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());
  EXPECT_FALSE(gate.Leave(true));
  // The last one failed, but the batch changed the file: it restarts for the batch.
  EXPECT_TRUE(gate.Leave(false));
  EXPECT_FALSE(gate.Enter());
}

TEST(EditGate, FailuresAloneNeverRestart) {
  EditGate gate;
  ASSERT_TRUE(gate.Enter());
  EXPECT_FALSE(gate.Leave(false));
  ASSERT_TRUE(gate.Enter());
  EXPECT_TRUE(gate.Leave(true));
}

}  // namespace
}  // namespace management
