#include "management/rest_request_guard.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace management {
namespace {

HttpRequest makeRequest(std::string method, std::string path,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(RequestGuard, RefusesForeignHostsCrossSiteWritesAndUndeclaredBodies) {
  const RequestGuard guard({"bridge01", "bridge01.local", "console.example.net"});
  const std::string json = "application/json";
  struct Case {
    std::string name;
    HttpRequest request;
    std::string refusal;  // a word of the refusal, or empty when the request may go on
  };
  const std::vector<Case> cases = {
      // Host: addresses, localhost and the machine's own names only.
      {"v4 literal", makeRequest("GET", "/status", {{"Host", "192.168.1.20:8810"}}), ""},
      {"v6 literal", makeRequest("GET", "/status", {{"Host", "[fe80::1]:8810"}}), ""},
      {"localhost", makeRequest("GET", "/", {{"Host", "LocalHost:8810"}}), ""},
      {"below localhost", makeRequest("GET", "/", {{"Host", "app.localhost"}}), ""},
      {"own name", makeRequest("GET", "/", {{"Host", "Bridge01:8810"}}), ""},
      {"own name, final dot", makeRequest("GET", "/", {{"Host", "bridge01.local.:8810"}}), ""},
      {"listen name", makeRequest("GET", "/", {{"Host", "console.example.net"}}), ""},
      {"no Host", makeRequest("GET", "/status", {}), ""},
      {"rebound name", makeRequest("GET", "/status", {{"Host", "evil.example:8810"}}), "host"},
      {"own name as suffix", makeRequest("GET", "/", {{"Host", "bridge01.evil.example"}}), "host"},
      {"bad v6", makeRequest("GET", "/", {{"Host", "[bridge01]:8810"}}), "host"},
      {"numeric-looking name", makeRequest("GET", "/", {{"Host", "1.2.3.4.evil"}}), "host"},
      // Origin of state-changing requests.
      {"same origin",
       makeRequest("PUT", "/restart",
                   {{"Host", "127.0.0.1:8810"}, {"Origin", "http://127.0.0.1:8810"}}),
       ""},
      {"same origin, default port",
       makeRequest("DELETE", "/links/L",
                   {{"Host", "localhost"}, {"Origin", "http://LOCALHOST:80"}}),
       ""},
      {"foreign origin",
       makeRequest("PUT", "/restart",
                   {{"Host", "127.0.0.1:8810"}, {"Origin", "http://evil.example"}}),
       "cross-site"},
      {"other port",
       makeRequest("DELETE", "/links/L",
                   {{"Host", "127.0.0.1:8810"}, {"Origin", "http://127.0.0.1:8000"}}),
       "cross-site"},
      {"https origin",
       makeRequest("PUT", "/restart",
                   {{"Host", "localhost:8810"}, {"Origin", "https://localhost:8810"}}),
       "cross-site"},
      {"opaque origin",
       makeRequest("PUT", "/restart", {{"Host", "localhost:8810"}, {"Origin", "null"}}),
       "cross-site"},
      {"foreign origin reads",
       makeRequest("GET", "/status",
                   {{"Host", "localhost:8810"}, {"Origin", "http://evil.example"}}),
       ""},
      // Body types of state-changing requests.
      {"json body", makeRequest("POST", "/config/link", {{"Content-Type", json}}, "{}"), ""},
      {"json with charset",
       makeRequest("POST", "/links/L/connectors/",
                   {{"content-type", "Application/JSON ; charset=utf-8"}}, "{}"),
       ""},
      {"text body", makeRequest("POST", "/config/link", {{"Content-Type", "text/plain"}}, "{}"),
       "application/json"},
      {"form body",
       makeRequest("PUT", "/links/L", {{"Content-Type", "application/x-www-form-urlencoded"}},
                   "{}"),
       "application/json"},
      {"undeclared body", makeRequest("POST", "/reports", {}, "{}"), "application/json"},
      {"empty text body", makeRequest("PUT", "/restart", {{"Content-Type", "text/plain"}}), ""},
      {"legacy file as text",
       makeRequest("POST", "/config/legacy", {{"Content-Type", "text/plain"}}, "x"), ""},
      {"legacy file cross-site",
       makeRequest("POST", "/config/legacy",
                   {{"Host", "localhost:8810"}, {"Origin", "http://evil.example"}}, "x"),
       "cross-site"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = guard.Refusal(c.request);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      std::string lower = refusal;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(lower.find(c.refusal), std::string::npos) << refusal;
    }
  }
}

TEST(MachineNames, HostNameFormsAndTheListenName) {
  const std::string host = boost::asio::ip::host_name();
  const std::string first = host.substr(0, host.find('.'));
  auto names = MachineNames("Console.Example.net:8810");
  auto has = [&names](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::string lowerFirst = first;
  std::transform(lowerFirst.begin(), lowerFirst.end(), lowerFirst.begin(), ::tolower);
  EXPECT_TRUE(has(lowerFirst));
  EXPECT_TRUE(has(lowerFirst + ".local"));
  EXPECT_TRUE(has("console.example.net"));
  for (const char* literal : {":8810", "0.0.0.0:8810", "[::]:8810"})
    EXPECT_EQ(MachineNames(literal).size(), MachineNames(":1").size()) << literal;
}

}  // namespace
}  // namespace management
