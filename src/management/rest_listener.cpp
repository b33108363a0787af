#include "management/rest_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace management {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Large enough for any configuration or legacy file that the editing routes take.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v6())
    return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Splits "host:port" and "[v6]:port".
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

class Connection;

// Sends the answer of one request on the connection's own task.
class BeastResponseWriter : public ResponseWriter {
 public:
  explicit BeastResponseWriter(Connection& connection, unsigned version, bool keepAlive)
      : connection_(connection) {
    response_.version(version);
    response_.keep_alive(keepAlive);
  }

  void SetHeader(std::string name, std::string value) override {
    if (!sent_)
      response_.set(name, value);
  }
  void AddHeader(std::string name, std::string value) override {
    if (!sent_)
      response_.insert(name, value);
  }
  void WriteHeader(int status) override {
    if (!sent_ && !statusSet_) {
      statusSet_ = true;
      response_.result(static_cast<unsigned>(status));
    }
  }
  void Write(std::string_view data) override {
    if (!sent_)
      response_.body().append(data);
  }
  void Flush() override;

  bool Sent() const { return sent_; }
  bool KeepAlive() const { return response_.keep_alive(); }
  bool WriteFailed() const { return writeFailed_; }

 private:
  Connection& connection_;
  http::response<http::string_body> response_{http::status::ok, 11};
  bool statusSet_ = false;
  bool sent_ = false;
  bool writeFailed_ = false;
};

class Connection {
 public:
  Connection(HttpListener::Timing timing, HttpListener::Handler& handler)
      : timing_(timing), handler_(handler) {}

  asio::io_context& Context() { return ioc_; }

  void Begin(tcp::socket socket) {
    stream_.emplace(std::move(socket));
    task_ = std::jthread([this] { serve(); });
  }

  // Marks the connection for closing; an idle one is closed at once. Returns whether a
  // request is being handled.
  bool BeginClose() {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (!active_)
      postClose();
    return active_;
  }

  void CloseNow() {
    std::lock_guard lock(mu_);
    closing_ = true;
    postClose();
  }

  bool Active() {
    std::lock_guard lock(mu_);
    return active_;
  }

  bool Finished() const { return finished_.load(); }

  // Sends a response with the write timeout; false when it failed.
  bool Send(http::response<http::string_body>& response) {
    response.prepare_payload();
    beast::error_code result;
    stream_->expires_after(timing_.writeTimeout);
    http::async_write(*stream_, response,
                      [&result](beast::error_code ec, std::size_t) { result = ec; });
    runIo();
    return !result;
  }

 private:
  void postClose() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_->socket().close(ignored);
    });
  }

  void runIo() {
    ioc_.restart();
    ioc_.run();
  }

  bool markActive(bool active) {
    std::lock_guard lock(mu_);
    if (closing_)
      return false;
    active_ = active;
    return true;
  }

  void serve() {
    beast::flat_buffer buffer;
    std::string remote;
    beast::error_code ec;
    auto endpoint = stream_->socket().remote_endpoint(ec);
    if (!ec)
      remote = endpointText(endpoint);
    while (markActive(false)) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code readResult;
      stream_->expires_after(timing_.readTimeout);
      http::async_read(*stream_, buffer, parser,
                       [&readResult](beast::error_code e, std::size_t) { readResult = e; });
      runIo();
      if (readResult) {
        if (readResult != http::error::end_of_stream && readResult != beast::error::timeout &&
            readResult != asio::error::operation_aborted && readResult != asio::error::eof)
          sendBadRequest();
        break;
      }
      if (!markActive(true))
        break;
      if (!handle(parser.get(), remote))
        break;
    }
    {
      std::lock_guard lock(mu_);
      active_ = false;
    }
    beast::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
    finished_.store(true);
  }

  void sendBadRequest() {
    http::response<http::string_body> response{http::status::bad_request, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = "400 Bad Request";
    Send(response);
  }

  // Runs the handler; false when the connection must close afterwards.
  bool handle(const http::request<http::string_body>& message, const std::string& remote) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    auto target = boost::urls::parse_origin_form(message.target());
    if (!target) {
      sendBadRequest();
      return false;
    }
    request.path = std::string(target->path());
    request.query = std::string(target->encoded_query());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    request.remoteAddr = remote;

    BeastResponseWriter writer(*this, message.version(), message.keep_alive());
    handler_(writer, request);
    writer.Flush();
    return !writer.WriteFailed() && writer.KeepAlive();
  }

  friend class BeastResponseWriter;

  const HttpListener::Timing timing_;
  HttpListener::Handler& handler_;
  asio::io_context ioc_{1};
  std::optional<beast::tcp_stream> stream_;
  std::mutex mu_;
  bool active_ = false;
  bool closing_ = false;
  std::atomic<bool> finished_{false};
  std::jthread task_;
};

void BeastResponseWriter::Flush() {
  if (sent_)
    return;
  sent_ = true;
  if (!response_.body().empty() && response_.find(http::field::content_type) == response_.end())
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
  writeFailed_ = !connection_.Send(response_);
}

}  // namespace

struct HttpListener::Impl {
  Impl(Handler h, Timing t) : handler(std::move(h)), timing(t) {}

  Handler handler;
  const Timing timing;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::mutex mu;
  std::list<std::unique_ptr<Connection>> connections;
  bool closed = false;

  void acceptNext() {
    std::lock_guard lock(mu);
    if (closed)
      return;
    // Finished connections are released here so that the list does not grow.
    connections.remove_if([](const auto& c) { return c->Finished(); });
    auto connection = std::make_unique<Connection>(timing, handler);
    Connection* raw = connection.get();
    connections.push_back(std::move(connection));
    acceptor.async_accept(raw->Context(), [this, raw](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        releaseLater(raw);
        return;
      }
      if (!ec) {
        std::lock_guard lock(mu);
        if (closed) {
          releaseLater(raw);
          return;
        }
        raw->Begin(std::move(socket));
      } else {
        releaseLater(raw);
      }
      acceptNext();
    });
  }

  // The accepted socket, and the accept operation's own moved-from copy, belong to the
  // connection's context until the handler has returned, so an unused connection is released
  // only afterwards.
  void releaseLater(Connection* raw) {
    asio::post(ioc, [this, raw] {
      std::lock_guard lock(mu);
      connections.remove_if([raw](const auto& c) { return c.get() == raw; });
    });
  }

  void closeAcceptor() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    asio::post(ioc, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  }
};

HttpListener::HttpListener(Handler handler, Timing timing)
    : impl_(std::make_unique<Impl>(std::move(handler), timing)) {}

HttpListener::~HttpListener() {
  Close();
  // Completes the aborted accept, which still refers to a connection's context.
  impl_->ioc.restart();
  impl_->ioc.run();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  // Each connection's destructor joins its task.
  connections.clear();
}

base::Error HttpListener::Listen(const std::string& address) {
  auto fail = [&address](const std::string& op, const beast::error_code& ec) {
    return base::Error(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()), ec);
  };
  auto parts = splitHostPort(address);
  if (!parts)
    return base::Error(
        fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  const auto& [host, port] = *parts;
  beast::error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), 0);
    dualStack = true;
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return fail("lookup " + host, ec);
    endpoint = results.begin()->endpoint();
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(port);
  } catch (const std::exception&) {
    return base::Error(fmt::format("listen tcp {}: unknown port", address));
  }
  if (portNumber > 65535)
    return base::Error(fmt::format("listen tcp {}: invalid port", address));
  endpoint.port(static_cast<unsigned short>(portNumber));

  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec)
    return fail("socket", ec);
  if (dualStack)
    acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail("bind", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail("listen", ec);
  }
  return {};
}

unsigned short HttpListener::Port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpListener::Serve() {
  impl_->acceptNext();
  impl_->ioc.run();
}

bool HttpListener::Shutdown(std::chrono::milliseconds grace) {
  impl_->closeAcceptor();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& connection : impl_->connections)
        busy = connection->BeginClose() || busy;
    }
    if (!busy)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void HttpListener::Close() {
  impl_->closeAcceptor();
  std::lock_guard lock(impl_->mu);
  for (auto& connection : impl_->connections)
    connection->CloseNow();
}

}  // namespace management
