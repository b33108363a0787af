#include "management/rest_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <memory>
#include <string>

#include "bridge/core/bridge_service.h"
#include "recording_writer.h"

namespace management {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request on a fresh connection to the loopback server.
Answer request(unsigned short port, http::verb method, const std::string& target,
               const std::map<std::string, std::string>& headers = {},
               const std::string& body = "") {
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [name, value] : headers)
    req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Answer answer{static_cast<int>(res.result_int()), {}, res.body()};
  for (const auto& field : res)
    answer.headers[std::string(field.name_string())] = std::string(field.value());
  return answer;
}

// Collects what an operation writes, for calls without a network.
using testing::RecordingWriter;

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<bridge::core::BridgeService>("1.28.1");
    service->ConfigFilePath = "/etc/rezaridezur/rezaridezur.json";
    RestServerTiming timing;
    timing.shutdownGrace = std::chrono::milliseconds(200);
    server = NewRestServer(service, bridge::config::RestServerConfig{"127.0.0.1:0"}, timing);
    server->Start();
    auto bound = server->WaitForPort(std::chrono::seconds(30));
    ASSERT_TRUE(bound);
    port = *bound;
  }
  void TearDown() override { server.reset(); }

  std::shared_ptr<bridge::core::BridgeService> service;
  std::shared_ptr<RestServer> server;
  unsigned short port = 0;
};

TEST_F(RestServerTest, RouteTableCases) {
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string contentType;
    std::string bodyPart;
    bool cors;
  };
  const std::string notSupported = R"({"error":"Not supported"})";
  const std::vector<Case> cases = {
      {http::verb::post, "/restart", 200, "application/json", notSupported, true},
      {http::verb::get, "/status/", 200, "application/json", notSupported, true},
      {http::verb::get, "/config.json", 200, "application/json", notSupported, true},
      {http::verb::get, "/cert.crt", 200, "application/json", notSupported, true},
      {http::verb::get, "/", 200, "text/html", "<!DOCTYPE html>", false},
      {http::verb::get, "/index.htm", 200, "text/html", "<!DOCTYPE html>", false},
      {http::verb::post, "/index.htm?x=1", 200, "text/html", "<!DOCTYPE html>", false},
      {http::verb::get, "/missing.png", 404, "text/plain; charset=utf-8",
       "open rest_server_status/missing.png: file does not exist\n", false},
      {http::verb::get, "/a/../index.htm", 404, "text/plain; charset=utf-8",
       "open rest_server_status/a/../index.htm: invalid argument\n", false},
      {http::verb::get, "/%3Cscript%3Ealert(1)%3C/script%3E.htm", 404, "text/plain; charset=utf-8",
       "file does not exist", false},
      {http::verb::get, "/status", 200, "", R"("app_version":"1.28.1","links":[])", true},
      {http::verb::get, "/devices", 200, "application/json", R"("status":"ok")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = request(port, c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(answer.headers["Content-Type"], c.contentType);
    }
    EXPECT_NE(answer.body.find(c.bodyPart), std::string::npos) << answer.body;
    EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(answer.headers.count("Access-Control-Allow-Origin") == 1, c.cors);
    if (c.cors) {
      EXPECT_EQ(answer.headers["Access-Control-Allow-Origin"], "*");
    }
  }
}

TEST_F(RestServerTest, CrossSiteRequestsAreRefusedWithAJsonError) {
  struct Case {
    http::verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {http::verb::put, "/restart", {{"Origin", "http://evil.example"}}, "", 403},
      {http::verb::post,
       "/config/link",
       {{"Content-Type", "text/plain"}},
       R"({"name":"x","connectors":[]})",
       403},
      {http::verb::get, "/status", {{"Host", "rebound.example:8810"}}, "", 403},
      {http::verb::get, "/index.htm", {{"Host", "rebound.example"}}, "", 403},
      // Reads stay open to other sites.
      {http::verb::get, "/status", {{"Origin", "http://evil.example"}}, "", 200},
      // Same-origin and curl-like requests go on.
      {http::verb::post,
       "/nothing",
       {{"Origin", "http://localhost"}, {"Content-Type", "application/json"}},
       "{}",
       200},
      {http::verb::post, "/nothing", {{"Content-Type", "application/json"}}, "{}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = request(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(answer.headers["Content-Type"], "application/json");
      EXPECT_TRUE(answer.body.starts_with(R"({"error":"Forbidden )")) << answer.body;
    }
  }
  // The refused restart did not end the server.
  EXPECT_EQ(request(port, http::verb::get, "/status").status, 200);
}

TEST_F(RestServerTest, StatusShowsPathsOnlyToLocalRequests) {
  auto local = request(port, http::verb::get, "/status");
  EXPECT_NE(local.body.find("/etc/rezaridezur/rezaridezur.json"), std::string::npos);

  for (const std::string remote : {"10.1.2.3:5000", "[2001:db8::1]:80", "bad"}) {
    RecordingWriter w;
    HttpRequest r;
    r.method = "GET";
    r.path = "/status";
    r.remoteAddr = remote;
    server->ServeHTTP(w, r);
    EXPECT_NE(w.body.find(R"("log_file":"Hidden for remote request")"), std::string::npos);
    EXPECT_NE(w.body.find(R"("config_file":"Hidden for remote request")"), std::string::npos);
  }
}

TEST_F(RestServerTest, DevicesLeaveEmptyListsOut) {
  auto answer = request(port, http::verb::get, "/devices");
  // The service was made without device listing, so both lists are empty.
  EXPECT_EQ(answer.body, "{\"status\":\"ok\"}\n");
}

TEST_F(RestServerTest, RestartAnswersOkAndEndsTheServer) {
  auto answer = request(port, http::verb::put, "/restart");
  EXPECT_EQ(answer.body, R"({"status":"ok"})");
  server->Wait();
  boost::asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

TEST(ExtractIDsFromPath, Cases) {
  struct Case {
    std::string path;
    bool ok;
    std::string link;
    std::string connector;
    bool named;
  };
  const std::vector<Case> cases = {
      {"/links/L", true, "L", "", false},
      {"/links/", true, "", "", false},
      {"/links/L/connectors/", true, "L", "", true},
      {"/links/L/connectors/C", true, "L", "C", true},
      {"/links/L/connectors/C/extra/more", true, "L", "C", true},
      {"/links/L/other/C", true, "L", "", false},
      {"/links", false, "", "", false},
      {"/status/x", false, "", "", false},
      {"links/L", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ids = ExtractIDsFromPath(c.path);
    ASSERT_EQ(bool(ids), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ids.error().message(), "bad path");
      continue;
    }
    EXPECT_EQ(ids->linkID, c.link);
    EXPECT_EQ(ids->connectorID, c.connector);
    EXPECT_EQ(ids->connectorNamed, c.named);
  }
}

TEST(IsLocalHostRequest, LoopbackAddressesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:4000", true}, {"127.8.9.10:1", true},
      {"[::1]:80", true},       {"10.0.0.1:80", false},
      {"[::2]:80", false},      {"localhost:80", false},
      {"127.0.0.1", false},     {"", false},
  };
  for (const auto& [address, local] : cases) {
    HttpRequest r;
    r.remoteAddr = address;
    EXPECT_EQ(IsLocalHostRequest(r), local) << address;
  }
}

TEST(StaticContentType, EndingsAreCaseSensitive) {
  EXPECT_EQ(StaticContentType("/a.woff2"), "font/woff2");
  EXPECT_EQ(StaticContentType("/a.woff"), "font/woff");
  EXPECT_EQ(StaticContentType("/site.webmanifest"), "application/manifest+json");
  EXPECT_EQ(StaticContentType("/a.HTM"), "");
  EXPECT_EQ(StaticContentType("/a.html"), "");
}

TEST(SendReply, WritesLengthTypeAndEscapedJson) {
  RecordingWriter w;
  SendReply(w, Reply{"", "a <b> & c", std::nullopt});
  EXPECT_EQ(w.body, R"({"error":"a \u003cb\u003e \u0026 c"})");
  EXPECT_EQ(w.headers["Content-Length"], std::to_string(w.body.size()));
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  EXPECT_EQ(w.status, 200);
}

TEST(RestServerListen, TakenPortEndsTheProcessWithStatusOne) {
  // Earlier tests ran threads in this process: run the statement in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto service = std::make_shared<bridge::core::BridgeService>("1");
        auto first = NewRestServer(service, bridge::config::RestServerConfig{"127.0.0.1:0"});
        first->Start();
        auto port = first->WaitForPort(std::chrono::seconds(30));
        auto second = NewRestServer(
            service, bridge::config::RestServerConfig{"127.0.0.1:" + std::to_string(*port)});
        second->Start();
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace management
