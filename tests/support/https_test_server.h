#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

// A one-request-at-a-time HTTPS server on 127.0.0.1 for tests, with a certificate from a
// throw-away authority. Records every request and answers with a fixed status.
class HttpsTestServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  explicit HttpsTestServer(const std::filesystem::path& certDir, int status = 200)
      : status_(status) {
    namespace ssl = boost::asio::ssl;
    tls_.use_certificate_chain_file((certDir / "server.pem").string());
    tls_.use_private_key_file((certDir / "server.key").string(), ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  ~HttpsTestServer() {
    thread_.request_stop();
    boost::system::error_code ignored;
    // Wake the blocked accept with a connection of our own.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket poke(io);
    // The connect result is ignored. Only the wake-up matters, and Serve sees the stop request
    // after accept returns.
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ignored);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Makes the authority and server certificate into dir.
  static void MakeCertificates(const std::filesystem::path& dir) {
    // dir is passed to the shell in single quotes; a non-zero exit status throws.
    std::string command =
        std::string(REZ_SOURCE_DIR) + "/tests/support/make-test-cert.sh '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("make-test-cert.sh failed");
  }

 private:
  void Serve(std::stop_token stop) {
    namespace http = boost::beast::http;
    while (!stop.stop_requested()) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // Checked after accept, so the destructor's wake-up connection ends the loop without being
      // served.
      if (ec || stop.stop_requested())
        return;
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      // A failed handshake or read drops only that client, and the server waits for the next.
      if (ec)
        continue;
      boost::beast::flat_buffer buffer;
      Request request;
      http::read(stream, buffer, request, ec);
      if (ec)
        continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // 11 is HTTP/1.1.
      http::response<http::string_body> response(static_cast<http::status>(status_), 11);
      response.body() = "done";
      response.prepare_payload();
      http::write(stream, response, ec);
      stream.shutdown(ec);
    }
  }

  int status_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::jthread thread_;
};
