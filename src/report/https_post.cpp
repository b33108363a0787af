/*
 * Sends one HTTPS POST and returns its status, reason and body, or an error. HttpsPost parses the
 * URL, builds a verifying TLS context and the request, then runs the Exchange coroutine on a
 * private io_context on the calling thread. Exchange resolves, connects, handshakes, writes and
 * reads, in that order. A deadline on the TCP stream, a run_for limit on the whole loop, and a
 * stop callback that closes the socket from io's thread can each end the exchange early. The loop
 * is drained before returning, so no pending operation outlives the objects it uses.
 */
#include "report/https_post.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "platform/tls_roots.h"

namespace report {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

base::Result<Target> ParseHttpsUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
    return base::Errorf("invalid https URL '{}'", url);
  }
  Target target;
  target.host = parsed->host();
  target.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  target.path = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());
  return target;
}

asio::awaitable<HttpsAnswer> Exchange(beast::ssl_stream<beast::tcp_stream>& stream,
                                      asio::ip::tcp::resolver& resolver, const Target& target,
                                      http::request<http::string_body>& request,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::stop_token& cancel) {
  // The lookup has no deadline of its own; only io.run_for in HttpsPost limits this wait.
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::use_awaitable);
  // A cancel that came during the lookup found no socket to close; connecting would open one.
  if (cancel.stop_requested())
    throw boost::system::system_error(asio::error::operation_aborted);
  // One deadline covers connect, handshake, write and read; once it passes, the pending operation
  // fails and the coroutine throws.
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  HttpsAnswer answer;
  answer.status = static_cast<int>(response.result_int());
  answer.statusText = std::to_string(answer.status) + " " + std::string(response.reason());
  answer.body = std::move(response.body());
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return answer;
}

}  // namespace

base::Result<HttpsAnswer> HttpsPost(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body, std::chrono::milliseconds timeout,
                                    std::stop_token cancel) {
  auto target = ParseHttpsUrl(url);
  if (!target)
    return target.error();

  asio::ssl::context tls(asio::ssl::context::tls_client);
  platform::TrustSystemRoots(tls);
  // Peer verification, together with host_name_verification below, rejects a server whose
  // certificate does not chain to a trusted root or does not name target->host.
  tls.set_verify_mode(asio::ssl::verify_peer);

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  // SNI tells the server which host's certificate to present.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    return base::Error("unable to set TLS server name");
  }

  // 11 is HTTP/1.1. prepare_payload later sets Content-Length from the body.
  http::request<http::string_body> request(http::verb::post, target->path, 11);
  request.set(http::field::host, target->host);
  // set replaces a field of the same name, so a caller's "Host" header overrides the one above.
  for (const auto& [name, value] : headers)
    request.set(name, value);
  request.body() = body;
  request.prepare_payload();

  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<HttpsAnswer> answer;
  base::Error failure;
  asio::co_spawn(io, Exchange(stream, resolver, *target, request, deadline, cancel),
                 [&](std::exception_ptr error, HttpsAnswer result) {
                   if (!error) {
                     answer = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     failure = base::Error(e.code().message(), e.code());
                   } catch (const std::exception& e) {
                     failure = base::Error(e.what());
                   }
                 });
  // Runs on the thread that asks for the cancel; the exchange's objects belong to io's thread.
  std::stop_callback onCancel(cancel, [&] {
    asio::post(io, [&] {
      resolver.cancel();
      beast::get_lowest_layer(stream).close();
    });
  });
  // The resolver is not bound by the stream's expiry, so the whole run is bounded too.
  io.run_for(timeout);
  // A cancel request wins even when an answer has already arrived.
  if (cancel.stop_requested()) {
    // If io has not stopped, the posted close is still to run, so the loop is run again until the
    // coroutine unwinds.
    if (!io.stopped()) {
      io.restart();
      io.run();
    }
    return base::Error("request cancelled");
  }
  // Work still pending here means the timeout passed first.
  if (!io.stopped()) {
    // Cancel what is pending and let the exchange unwind before its objects go away.
    beast::get_lowest_layer(stream).close();
    io.restart();
    io.run();
    return base::Error("request timed out after " + std::to_string(timeout.count()) + "ms");
  }
  if (failure)
    return failure;
  // Covers the case where the handler stored neither an answer nor an error.
  if (!answer)
    return base::Error("request ended without an answer");
  return *answer;
}

}  // namespace report
