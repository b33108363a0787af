#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace bridge::vocly {

// The parts of a ws:// or wss:// URL that a dial needs.
struct WsUrl {
  bool secure = false;
  // Host name or address to connect to (IPv6 without brackets).
  std::string host;
  // Explicit port, or 80 / 443.
  std::string port;
  // The Host header: the URL's authority without user information.
  std::string hostHeader;
  // Path and query, "/" when the URL has no path.
  std::string target;
};

base::Result<WsUrl> parseWsUrl(std::string_view url);

}  // namespace bridge::vocly
