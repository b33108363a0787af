#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bridge::vocly {

// The standard proxy variables. Upper-case names win over lower-case ones when both are set.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;

  static ProxySettings FromEnvironment();
};

// Where a tunnel through an HTTP proxy goes: the proxy's address and, when the proxy URL carries
// user information, the value of the Proxy-Authorization header.
struct ProxyEndpoint {
  std::string host;
  std::string port;
  std::string authorization;
};

// The proxy for a connection to host:port (secure: wss), or nullopt to connect directly.
// "localhost" and loopback addresses are always reached directly. no_proxy holds
// comma-separated entries: "*", host names (matching the name and its subdomains; a leading "."
// or "*." matches subdomains only), IP addresses and CIDR ranges, each optionally with ":port".
// A proxy URL without a scheme is taken as http://; other schemes than http fail.
base::Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, bool secure,
                                                    std::string_view host, std::string_view port);

}  // namespace bridge::vocly
