/*
 * Chooses the HTTP proxy, if any, for one connection. Settings come from the usual proxy
 * environment variables. proxyFor takes the HTTPS or HTTP one depending on whether the connection
 * is secure, and returns none when it is unset or the host matches the no-proxy list. Otherwise it
 * parses the proxy into host, port and an optional Basic authorization value.
 */
#include "bridge/vocly/proxy_settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "bridge/vocly/base64.h"

namespace bridge::vocly {
namespace {

namespace ip = boost::asio::ip;

std::string envAny(const char* upper, const char* lower) {
  // The upper-case name wins; an empty value counts as unset, so an empty upper-case variable
  // falls back to the lower-case one.
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Splits "host:port", "[v6]:port", "v6" or "host" into host and port (empty when none).
void splitHostPort(const std::string& entry, std::string& host, std::string& port) {
  // "[::1]:8080" gives host "::1" and port "8080"; without a "]", the rest of the text becomes the
  // host.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      port = entry.substr(close + 2);
    }
    return;
  }
  const auto colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string::npos || entry.find(':') != colon) {
    host = entry;
    return;
  }
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

bool inNetwork(const ip::address& addr, const std::string& cidr) {
  boost::system::error_code ec;
  if (addr.is_v4()) {
    const auto net = ip::make_network_v4(cidr, ec);
    if (ec)
      return false;
    const auto masked = ip::make_network_v4(addr.to_v4(), net.prefix_length());
    return masked.canonical() == net.canonical();
  }
  const auto net = ip::make_network_v6(cidr, ec);
  if (ec)
    return false;
  const auto masked = ip::make_network_v6(addr.to_v6(), net.prefix_length());
  return masked.canonical() == net.canonical();
}

bool bypassed(const std::string& noProxy, const std::string& host, std::string_view port) {
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(host, ec);
  const bool isAddress = !ec;
  // localhost and loopback addresses are never proxied, whatever the list says.
  if (host == "localhost" || (isAddress && addr.is_loopback()))
    return true;

  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // Entries are comma-separated, trimmed and lower-cased; proxyFor passes the host already
    // lower-cased.
    const std::string entry = lower(trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty())
      continue;
    if (entry == "*")
      return true;
    if (entry.find('/') != std::string::npos) {
      if (isAddress && inNetwork(addr, entry))
        return true;
      continue;
    }
    std::string entryHost;
    std::string entryPort;
    splitHostPort(entry, entryHost, entryPort);
    // An entry with a port matches only that port; one without a port matches any.
    if (!entryPort.empty() && entryPort != port)
      continue;
    const ip::address entryAddr = ip::make_address(entryHost, ec);
    // An address entry matches only an equal address, never a host name.
    if (!ec) {
      if (isAddress && entryAddr == addr)
        return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches any subdomain but not example.com
    // itself; "example.com" matches itself and its subdomains.
    if (entryHost.starts_with("*."))
      entryHost.erase(0, 1);
    if (entryHost.starts_with('.')) {
      if (host.ends_with(entryHost))
        return true;
    } else if (host == entryHost || host.ends_with("." + entryHost)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
          envAny("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<ProxyEndpoint>> proxyFor(const ProxySettings& settings, bool secure,
                                                    std::string_view host, std::string_view port) {
  const std::string& raw = secure ? settings.httpsProxy : settings.httpProxy;
  if (raw.empty())
    return std::optional<ProxyEndpoint>();
  if (bypassed(settings.noProxy, lower(host), port))
    return std::optional<ProxyEndpoint>();

  const std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->encoded_host().empty())
    return base::Error("invalid proxy address");
  if (lower(parsed->scheme()) != "http") {
    return base::Errorf("unsupported proxy scheme {}", std::string(parsed->scheme()));
  }
  ProxyEndpoint proxy;
  proxy.host = parsed->host_address();
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    // The Basic authorization value is built from the URL's "user:password" text.
    const std::string credentials = parsed->user() + ":" + parsed->password();
    proxy.authorization =
        "Basic " + EncodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                          credentials.size()));
  }
  return std::optional<ProxyEndpoint>(std::move(proxy));
}

}  // namespace bridge::vocly
