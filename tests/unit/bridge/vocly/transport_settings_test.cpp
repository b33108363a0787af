#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/vocly/proxy_settings.h"
#include "bridge/vocly/ws_url.h"

namespace bridge::vocly {
namespace {

TEST(WsUrlTest, Parts) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    std::string port;
    std::string hostHeader;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"wss://api.example.com/channel-api", true, "api.example.com", "443", "api.example.com",
       "/channel-api"},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/"},
      {"WSS://[::1]:9443/a/b?x=1&y=2", true, "::1", "9443", "[::1]:9443", "/a/b?x=1&y=2"},
      {"wss://user:pw@host.example/p", true, "host.example", "443", "host.example", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto u = parseWsUrl(c.url);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->secure, c.secure);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsUrlTest, RefusesOtherSchemesAndGarbage) {
  for (const char* url :
       {"https://api.example.com/", "api.example.com", "", "wss:///path", "ws://exa mple.com/"}) {
    EXPECT_FALSE(parseWsUrl(url)) << url;
  }
}

struct ProxyCase {
  std::string name;
  ProxySettings settings;
  bool secure;
  std::string host;
  std::string port;
  std::optional<std::string> proxy;  // "host:port", or nullopt for a direct connection
  std::string authorization = {};
};

TEST(ProxyForTest, Table) {
  const ProxySettings both{"http://plain-proxy:3128", "secure-proxy:8443", ""};
  const std::vector<ProxyCase> cases = {
      {"secure uses https proxy", both, true, "api.example.com", "443", "secure-proxy:8443"},
      {"plain uses http proxy", both, false, "api.example.com", "80", "plain-proxy:3128"},
      {"no proxy set", {}, true, "api.example.com", "443", std::nullopt},
      {"only http proxy set for wss",
       {"http://p:1", "", ""},
       true,
       "api.example.com",
       "443",
       std::nullopt},
      {"localhost is direct", both, true, "localhost", "443", std::nullopt},
      {"loopback is direct", both, true, "127.0.0.1", "443", std::nullopt},
      {"ipv6 loopback is direct", both, true, "::1", "443", std::nullopt},
      {"star", {"", "p:1", "*"}, true, "api.example.com", "443", std::nullopt},
      {"domain and subdomain",
       {"", "p:1", "example.com"},
       true,
       "api.example.com",
       "443",
       std::nullopt},
      {"domain itself", {"", "p:1", "example.com"}, true, "example.com", "443", std::nullopt},
      {"suffix is not a subdomain",
       {"", "p:1", "example.com"},
       true,
       "badexample.com",
       "443",
       "p:1"},
      {"leading dot matches subdomains only",
       {"", "p:1", ".example.com"},
       true,
       "example.com",
       "443",
       "p:1"},
      {"leading star dot",
       {"", "p:1", "*.example.com"},
       true,
       "a.example.com",
       "443",
       std::nullopt},
      {"case and blanks",
       {"", "p:1", " other.org , EXAMPLE.com "},
       true,
       "api.example.com",
       "443",
       std::nullopt},
      {"port must match", {"", "p:1", "example.com:8443"}, true, "api.example.com", "443", "p:1"},
      {"port matches",
       {"", "p:1", "example.com:443"},
       true,
       "api.example.com",
       "443",
       std::nullopt},
      {"ip entry", {"", "p:1", "10.1.2.3"}, true, "10.1.2.3", "443", std::nullopt},
      {"cidr entry", {"", "p:1", "10.0.0.0/8"}, true, "10.200.0.1", "443", std::nullopt},
      {"cidr miss", {"", "p:1", "10.0.0.0/8"}, true, "11.0.0.1", "443", "p:1"},
      {"default proxy port", {"", "http://p", ""}, true, "a.b", "443", "p:80"},
      {"credentials",
       {"", "http://us%20er:p%40ss@p:3128", ""},
       true,
       "a.b",
       "443",
       "p:3128",
       "Basic dXMgZXI6cEBzcw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proxy = proxyFor(c.settings, c.secure, c.host, c.port);
    ASSERT_TRUE(proxy) << proxy.error().message();
    ASSERT_EQ(proxy->has_value(), c.proxy.has_value());
    if (*proxy) {
      EXPECT_EQ((*proxy)->host + ":" + (*proxy)->port, *c.proxy);
      EXPECT_EQ((*proxy)->authorization, c.authorization);
    }
  }
}

TEST(ProxyForTest, UnsupportedSchemeFails) {
  const auto proxy = proxyFor({"", "socks5://p:1080", ""}, true, "a.b", "443");
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message(), "unsupported proxy scheme socks5");
}

}  // namespace
}  // namespace bridge::vocly
