/*
 * Splits a ws or wss URL into what a dial needs, using Boost.URL. The scheme is matched without
 * regard to case and a host is required. The port defaults by scheme, and the request target is
 * the encoded path plus query, with any fragment left out.
 */
#include "bridge/vocly/ws_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace bridge::vocly {

base::Result<WsUrl> parseWsUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return base::Errorf("malformed ws or wss URL: {}", parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws" && scheme != "wss")
    return base::Error("malformed ws or wss URL");
  if (!u.has_authority() || u.encoded_host().empty()) {
    return base::Error("malformed ws or wss URL: no host");
  }

  WsUrl out;
  out.secure = scheme == "wss";
  out.host = u.host_address();
  out.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                               : std::string(out.secure ? "443" : "80");
  out.hostHeader = std::string(u.encoded_host_and_port());
  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query())
    out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace bridge::vocly
