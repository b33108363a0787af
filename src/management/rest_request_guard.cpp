/*
 * Decides whether a management request is refused, and with which message, from its Host, method,
 * Origin, path, body and Content-Type. Host and Origin both go through parseAuthority, which
 * lower-cases the host and drops brackets and a final dot, so the two are compared in one form.
 * MachineNames gathers the own names once for the RequestGuard constructor. Refusal checks Host
 * for every method, but checks Origin and body only for methods that can change state.
 */
#include "management/rest_request_guard.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace management {

namespace {

constexpr std::string_view kForbiddenHost =
    "Forbidden host name: use this machine's address, its name or localhost";
constexpr std::string_view kForbiddenOrigin = "Forbidden cross-site request";
constexpr std::string_view kForbiddenBody = "Forbidden request body: send it as application/json";

struct Authority {
  std::string host;  // lower-case, without brackets or a final dot
  std::string port;  // empty when not given
  bool bracketed = false;
};

// "name", "name:port", "[v6]" or "[v6]:port".
std::optional<Authority> parseAuthority(std::string_view text) {
  Authority out;
  // Example: "[::1]:8080" gives host "::1", port "8080" and bracketed. "[::1]x" fails, because
  // only ":port" may follow the closing bracket.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    text.remove_prefix(close + 1);
    if (!text.empty() && !text.starts_with(':'))
      return std::nullopt;
    if (!text.empty())
      out.port = std::string(text.substr(1));
  } else {
    // The last colon splits, so "Example.COM.:8080" gives host "example.com" and port "8080".
    // Without a colon the whole text is the host. The port is never checked to be a number.
    const auto colon = text.rfind(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos)
      out.port = std::string(text.substr(colon + 1));
  }
  boost::algorithm::to_lower(out.host);
  if (!out.bracketed && out.host.ends_with('.'))
    out.host.pop_back();
  if (out.host.empty())
    return std::nullopt;
  return out;
}

bool isAddressLiteral(const Authority& authority) {
  boost::system::error_code ec;
  if (authority.bracketed)
    boost::asio::ip::make_address_v6(authority.host, ec);
  else
    boost::asio::ip::make_address_v4(authority.host, ec);
  return !ec;
}

bool isLocalhost(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost");
}

bool changesState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string_view portOrDefault(const std::string& port) {
  return port.empty() ? std::string_view("80") : std::string_view(port);
}

// Whether origin ("http://host[:port]") names the server the request was sent to (its Host).
bool sameOrigin(const std::string& origin, const std::string& host) {
  auto uri = boost::urls::parse_uri(origin);
  auto target = parseAuthority(host);
  if (!uri || !target || uri->scheme() != "http" || !uri->has_authority() ||
      (!uri->encoded_path().empty() && uri->encoded_path() != "/"))
    return false;
  auto source = parseAuthority(uri->encoded_authority());
  return source && source->host == target->host && source->bracketed == target->bracketed &&
         portOrDefault(source->port) == portOrDefault(target->port);
}

bool declaresJson(std::string_view contentType) {
  // Parameters after ';' are dropped, and the rest is trimmed and compared case-insensitively, so
  // "Application/JSON; charset=utf-8" passes.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return boost::algorithm::iequals(boost::algorithm::trim_copy(std::string(media)),
                                   "application/json");
}

// The legacy import takes the legacy file's own text, whatever type the browser gives it.
bool bodyIsFile(std::string_view path) {
  return path == "/config/legacy";
}

}  // namespace

RequestGuard::RequestGuard(std::vector<std::string> ownNames) : names_(std::move(ownNames)) {
  // parseAuthority lower-cases every host, so the own names must be lower-case too for the find in
  // allowedHost to match.
  for (auto& name : names_)
    boost::algorithm::to_lower(name);
}

bool RequestGuard::allowedHost(std::string_view host) const {
  auto authority = parseAuthority(host);
  if (!authority)
    return false;
  if (isAddressLiteral(*authority) || isLocalhost(authority->host))
    return true;
  return !authority->bracketed &&
         std::find(names_.begin(), names_.end(), authority->host) != names_.end();
}

std::string RequestGuard::Refusal(const HttpRequest& r) const {
  const std::string host = r.Header("Host");
  // Without a Host header no name can have been pointed here.
  if (!host.empty() && !allowedHost(host))
    return std::string(kForbiddenHost);
  if (!changesState(r.method))
    return {};
  const std::string origin = r.Header("Origin");
  if (!origin.empty() && !sameOrigin(origin, host))
    return std::string(kForbiddenOrigin);
  // An empty body needs no Content-Type. The legacy import path is exempt from the JSON rule but
  // still went through the Origin rule above.
  if (!r.body.empty() && !bodyIsFile(r.path) && !declaresJson(r.Header("Content-Type")))
    return std::string(kForbiddenBody);
  return {};
}

std::vector<std::string> MachineNames(std::string_view listenAddress) {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    boost::algorithm::to_lower(name);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  };
  boost::system::error_code ec;
  const std::string host = boost::asio::ip::host_name(ec);
  if (!ec && !host.empty()) {
    // For host "Build-01.corp.example" this adds "build-01.corp.example", "build-01" and
    // "build-01.local". A host without dots gives just itself and its ".local" form.
    const std::string firstLabel = host.substr(0, host.find('.'));
    add(host);
    add(firstLabel);
    add(firstLabel + ".local");
  }
  // A listen address such as "mybox:8080" adds "mybox". An address literal adds nothing, since
  // allowedHost accepts literals anyway.
  if (auto listen = parseAuthority(listenAddress); listen && !isAddressLiteral(*listen))
    add(listen->host);
  return names;
}

}  // namespace management
