#include "bridge/vocly/websocket.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/duration_text.h"
#include "base/reply.h"
#include "bridge/vocly/name_lookup.h"
#include "bridge/vocly/proxy_settings.h"
#include "bridge/vocly/ws_url.h"
#include "platform/tls_roots.h"

namespace bridge::vocly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainLayer = beast::tcp_stream;
using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]:" + port;
  return host + ":" + port;
}

using Clock = std::chrono::steady_clock;

// The looked-up addresses with the port, in the order the lookup gave them.
base::Result<std::vector<tcp::endpoint>> toEndpoints(const std::vector<std::string>& addresses,
                                                     const std::string& port) {
  unsigned short number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size())
    return base::Errorf("invalid port {}", port);
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& text : addresses) {
    boost::system::error_code parseEc;
    const auto address = asio::ip::make_address(text, parseEc);
    if (!parseEc)
      endpoints.emplace_back(address, number);
  }
  if (endpoints.empty())
    return base::Error("no addresses found");
  return endpoints;
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The I/O thread of every connection. One thread for all of them: a packet queued from the
// pacer's thread or received from the network costs one wake-up of a thread that is usually awake
// already for other connections, instead of one of a thread per connection.
class SharedIo {
 public:
  SharedIo() : thread_([this] { ioc_.run(); }) {}
  ~SharedIo() {
    // At exit nothing more runs, also for a connection that was never closed.
    ioc_.stop();
    thread_.join();
  }

  SharedIo(const SharedIo&) = delete;
  SharedIo& operator=(const SharedIo&) = delete;

  asio::io_context& Context() { return ioc_; }

 private:
  // Run by one thread: handlers that post or cancel on it then need no wake-up of the reactor.
  // Such posts run after those of other threads that are already waiting, so nothing whose
  // order matters is posted: queued messages take their order under a connection's lock.
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
};

asio::io_context& sharedIo() {
  // OpenSSL is set up first, so that its clean-up at exit comes after this thread has ended:
  // the state OpenSSL keeps for a thread is freed when the thread ends, but not after that.
  [[maybe_unused]] static const int openssl = OPENSSL_init_ssl(0, nullptr);
  static SharedIo io;
  return io.Context();
}

// What a connection's owner needs beyond the calls of a connection.
class DetachableConnection : public WebSocketConnection {
 public:
  // Drops the receiver and closes the connection; returns once no receiver call runs or follows.
  virtual void Detach() = 0;
};

// What DialWebSocket hands out: the connection lives on while its operations on the shared I/O
// thread end, but its receiver is never called once the owner has let go.
class ConnectionHandle final : public WebSocketConnection {
 public:
  explicit ConnectionHandle(std::shared_ptr<DetachableConnection> connection)
      : connection_(std::move(connection)) {}
  ~ConnectionHandle() override { connection_->Detach(); }

  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  void Receive(Receiver receiver) override { connection_->Receive(std::move(receiver)); }
  void Resume() override { connection_->Resume(); }
  base::Error Queue(WsMessage message) override { return connection_->Queue(std::move(message)); }
  base::Error WriteFailure() override { return connection_->WriteFailure(); }
  void Close() override { connection_->Close(); }

 private:
  std::shared_ptr<DetachableConnection> connection_;
};

// One connection on the shared I/O thread. Every operation on the stream runs on that thread and
// holds the connection alive until it ends; the public calls post work there, and only the dial
// and the detach wait for it.
template <class NextLayer>
class BeastConnection final : public DetachableConnection,
                              public std::enable_shared_from_this<BeastConnection<NextLayer>> {
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsLayer>;

 public:
  explicit BeastConnection(DialOptions options) : options_(options) {
    if constexpr (kTls) {
      tls_.emplace(ssl::context::tls_client);
      platform::TrustSystemRoots(*tls_);
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    ws_->auto_fragment(false);
  }

  BeastConnection(const BeastConnection&) = delete;
  BeastConnection& operator=(const BeastConnection&) = delete;

  void Detach() override {
    auto detach = [self = this->shared_from_this()] {
      // The owner is gone: nobody takes the end any more.
      self->receiver_ = nullptr;
      self->closeNow();
      self->deadline_.cancel();
      self->writeTimer_.cancel();
    };
    if (ioc_.get_executor().running_in_this_thread()) {
      detach();
      return;
    }
    auto done = base::MakeReply<base::Unit>();
    asio::post(ioc_, [detach, done] {
      detach();
      done->Send(base::Unit{});
    });
    done->Recv();
  }

  base::Error Dial(const WsUrl& url, const std::optional<ProxyEndpoint>& proxy) {
    const auto deadline = Clock::now() + options_.handshakeTimeout;
    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    const std::string address = joinHostPort(host, port);
    // The lookup runs elsewhere: a resolver that does not answer cannot hold the dial past its
    // deadline, nor this connection's I/O thread past the dial.
    NameLookups& lookups = options_.lookups ? *options_.lookups : NameLookups::Process();
    auto addresses = lookups.Resolve(host, port, deadline, options_.stop);
    if (!addresses) {
      if (!options_.stop.stop_requested() && Clock::now() >= deadline) {
        return base::Errorf("dial tcp {}: timed out after {}", address,
                            base::DurationText(options_.handshakeTimeout));
      }
      return addresses.error().Wrap("dial tcp " + address + ": ");
    }
    auto endpoints = toEndpoints(*addresses, port);
    if (!endpoints)
      return endpoints.error().Wrap("dial tcp " + address + ": ");

    std::stop_callback onStop(options_.stop, [this] {
      asio::post(ioc_, [self = this->shared_from_this()] {
        if (self->dialEnded_)
          return;
        self->canceled_ = true;
        self->closeNow();
      });
    });
    auto done = base::MakeReply<base::Error>();
    // The coroutine's frame holds the connection until it has ended.
    asio::co_spawn(
        ioc_,
        [self = this->shared_from_this(), url, proxy, endpoints = std::move(*endpoints),
         deadline]() mutable { return self->dial(url, proxy, std::move(endpoints), deadline); },
        [done](std::exception_ptr failure, base::Error err) {
          if (failure)
            err = base::Error("websocket dial failed");
          done->Send(std::move(err));
        });
    return done->Recv().value_or(base::Error("websocket dial failed"));
  }

  void Receive(Receiver receiver) override {
    asio::post(ioc_, [self = this->shared_from_this(), receiver = std::move(receiver)]() mutable {
      self->receiver_ = std::move(receiver);
      self->readNext();
    });
  }

  void Resume() override {
    asio::post(ioc_, [self = this->shared_from_this()] { self->resumeReading(); });
  }

  base::Error Queue(WsMessage message) override {
    bool schedule = false;
    {
      std::lock_guard lock(queueMu_);
      if (failure_)
        return failure_;
      if (closing_)
        return base::Error("connection closed");
      if (queued_ >= kMaxQueued)
        return base::Error("send queue is full");
      ++queued_;
      // The order of the calls is the order on the wire, whichever thread calls.
      pending_.push_back(std::move(message));
      schedule = !takeScheduled_;
      takeScheduled_ = true;
    }
    // One wake-up of the I/O thread takes every message queued until it runs.
    if (schedule)
      asio::post(ioc_, [self = this->shared_from_this()] { self->takePending(); });
    return {};
  }

  base::Error WriteFailure() override {
    std::lock_guard lock(queueMu_);
    return reportedFailure_;
  }

  void Close() override {
    {
      std::lock_guard lock(queueMu_);
      closing_ = true;
    }
    asio::post(ioc_, [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  // Queued writes beyond this are refused. A peer that takes nothing is cut off by the write
  // time-out long before 20 ms packets fill it; the bound holds a writer faster than real time.
  static constexpr std::size_t kMaxQueued = 512;

  // I/O thread: reads the next message and hands it to the receiver, then goes on unless the
  // receiver paused. The end goes to the receiver once, which is then dropped.
  void readNext() {
    ws_->async_read(
        readBuf_, [this, self = this->shared_from_this()](beast::error_code ec, std::size_t) {
          if (!receiver_)
            return;
          if (ec) {
            std::exchange(receiver_, nullptr)(base::Error(ec.message(), ec));
            return;
          }
          WsMessage message{!ws_->got_text(), beast::buffers_to_string(readBuf_.data())};
          readBuf_.consume(readBuf_.size());
          if (receiver_(std::move(message))) {
            readNext();
          } else {
            readPaused_ = true;
          }
        });
  }

  // I/O thread.
  void resumeReading() {
    if (!readPaused_ || !receiver_)
      return;
    readPaused_ = false;
    readNext();
  }

  // I/O thread. A paused reader learns the end too.
  void closeNow() {
    beast::error_code ignored;
    auto& lowest = beast::get_lowest_layer(*ws_);
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    resumeReading();
  }

  // I/O thread.
  void takePending() {
    {
      std::lock_guard lock(queueMu_);
      takeScheduled_ = false;
      for (WsMessage& message : pending_)
        outbox_.push_back(std::move(message));
      pending_.clear();
    }
    if (!writing_)
      writeNext();
  }

  // I/O thread: starts the oldest waiting write; after a failure the rest fail without one.
  void writeNext() {
    while (writeError_ && !outbox_.empty())
      finishFront(writeError_);
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    WsMessage& front = outbox_.front();
    ws_->text(!front.binary);
    writePending_ = true;
    writeStarted_ = Clock::now();
    watchWrites();
    ws_->async_write(asio::buffer(front.data),
                     [this, self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       writePending_ = false;
                       base::Error err;
                       if (writeTimedOut_) {
                         err = base::Error("write timed out", ec);
                       } else if (ec) {
                         err = base::Error(ec.message(), ec);
                       }
                       if (err && !writeError_) {
                         writeError_ = err;
                         closeNow();
                       }
                       finishFront(std::move(err));
                       writeNext();
                     });
  }

  // I/O thread: a write that the peer does not take within the write time-out ends the
  // connection. One timer watches every write and is re-armed only when it fires, so that a
  // write costs no timer change.
  void watchWrites() {
    if (watchingWrites_)
      return;
    watchingWrites_ = true;
    writeTimer_.expires_at(writeStarted_ + options_.writeTimeout);
    writeTimer_.async_wait([this, self = this->shared_from_this()](beast::error_code ec) {
      watchingWrites_ = false;
      if (ec || !writePending_)
        return;
      if (Clock::now() < writeStarted_ + options_.writeTimeout) {
        watchWrites();
        return;
      }
      writeTimedOut_ = true;
      closeNow();
    });
  }

  // I/O thread: answers and drops the oldest write.
  void finishFront(base::Error err) {
    outbox_.pop_front();
    std::lock_guard lock(queueMu_);
    if (err && !failure_) {
      failure_ = err;
      if (!closing_)
        reportedFailure_ = err;
    }
    --queued_;
  }

  base::Error stepError(std::string_view step, const beast::error_code& ec) const {
    if (canceled_)
      return base::Errorf("{}: dial canceled", step);
    if (timedOut_) {
      return base::Errorf("{}: timed out after {}", step,
                          base::DurationText(options_.handshakeTimeout));
    }
    return base::Error(fmt::format("{}: {}", step, ec.message()), ec);
  }

  asio::awaitable<base::Error> dial(WsUrl url, std::optional<ProxyEndpoint> proxy,
                                    std::vector<tcp::endpoint> endpoints,
                                    Clock::time_point deadline) {
    auto& lowest = beast::get_lowest_layer(*ws_);
    deadline_.expires_at(deadline);
    deadline_.async_wait([this, self = this->shared_from_this()](beast::error_code ec) {
      if (ec)
        return;
      timedOut_ = true;
      closeNow();
    });
    base::Error err = co_await dialSteps(url, proxy, endpoints, lowest);
    deadline_.cancel();
    dialEnded_ = true;
    co_return err;
  }

  asio::awaitable<base::Error> dialSteps(const WsUrl& url,
                                         const std::optional<ProxyEndpoint>& proxy,
                                         const std::vector<tcp::endpoint>& endpoints,
                                         beast::tcp_stream& lowest) {
    const std::string address =
        proxy ? joinHostPort(proxy->host, proxy->port) : joinHostPort(url.host, url.port);
    // The time may have run out before the steps began.
    if (timedOut_ || canceled_)
      co_return stepError("dial tcp " + address, {});
    auto [connectEc, endpoint] = co_await lowest.async_connect(endpoints, kTuple);
    // A time-out during a connect to several addresses must not let the next one through.
    if (connectEc || timedOut_ || canceled_)
      co_return stepError("dial tcp " + address, connectEc);
    lowest.socket().set_option(tcp::no_delay(true));

    if (proxy) {
      if (base::Error err = co_await tunnel(url, *proxy, lowest))
        co_return err;
    }

    if constexpr (kTls) {
      auto& tlsStream = ws_->next_layer();
      // Host names go into SNI; addresses are verified against the certificate's IP entries.
      if (!isIpAddress(url.host) &&
          !SSL_set_tlsext_host_name(tlsStream.native_handle(), url.host.c_str())) {
        co_return base::Error("TLS handshake: cannot set server name");
      }
      tlsStream.set_verify_callback(ssl::host_name_verification(url.host));
      auto [tlsEc] = co_await tlsStream.async_handshake(ssl::stream_base::client, kTuple);
      if (tlsEc)
        co_return stepError("TLS handshake", tlsEc);
    }

    auto [wsEc] = co_await ws_->async_handshake(url.hostHeader, url.target, kTuple);
    if (wsEc)
      co_return stepError("websocket handshake", wsEc);
    co_return base::Error{};
  }

  asio::awaitable<base::Error> tunnel(const WsUrl& url, const ProxyEndpoint& proxy,
                                      beast::tcp_stream& lowest) {
    const std::string target = joinHostPort(url.host, url.port);
    http::request<http::empty_body> request{http::verb::connect, target, 11};
    request.set(http::field::host, target);
    if (!proxy.authorization.empty()) {
      request.set(http::field::proxy_authorization, proxy.authorization);
    }
    auto [writeEc, written] = co_await http::async_write(lowest, request, kTuple);
    if (writeEc)
      co_return stepError("proxy connect", writeEc);

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a response to CONNECT has no body
    auto [readEc, read] = co_await http::async_read_header(lowest, buffer, parser, kTuple);
    if (readEc)
      co_return stepError("proxy connect", readEc);
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
      co_return base::Errorf("proxy connect: {} {}", response.result_int(),
                             std::string(response.reason()));
    }
    // The server speaks only after our next message, so nothing may follow the header yet.
    if (buffer.size() != 0)
      co_return base::Error("proxy connect: unexpected data after reply");
    co_return base::Error{};
  }

  DialOptions options_;
  asio::io_context& ioc_ = sharedIo();
  asio::steady_timer deadline_{ioc_};
  asio::steady_timer writeTimer_{ioc_};
  std::optional<ssl::context> tls_;
  std::optional<websocket::stream<NextLayer>> ws_;
  beast::flat_buffer readBuf_;
  // Set and read on the I/O thread only.
  bool dialEnded_ = false;
  bool timedOut_ = false;
  bool canceled_ = false;
  bool writePending_ = false;
  Clock::time_point writeStarted_;
  bool watchingWrites_ = false;
  bool writeTimedOut_ = false;
  bool writing_ = false;
  base::Error writeError_;
  std::deque<WsMessage> outbox_;
  Receiver receiver_;
  bool readPaused_ = false;
  // Guards the messages queued for the I/O thread, the count of queued writes and what Queue
  // and WriteFailure answer.
  std::mutex queueMu_;
  std::vector<WsMessage> pending_;
  bool takeScheduled_ = false;
  std::size_t queued_ = 0;
  bool closing_ = false;
  base::Error failure_;
  base::Error reportedFailure_;
};

template <class NextLayer>
base::Result<std::shared_ptr<WebSocketConnection>> dialWith(
    const WsUrl& url, const std::optional<ProxyEndpoint>& proxy, const DialOptions& options) {
  auto connection = std::make_shared<BeastConnection<NextLayer>>(options);
  if (base::Error err = connection->Dial(url, proxy))
    return err;
  return std::shared_ptr<WebSocketConnection>(
      std::make_shared<ConnectionHandle>(std::move(connection)));
}

}  // namespace

base::Result<std::shared_ptr<WebSocketConnection>> DialWebSocket(std::string_view url,
                                                                 const DialOptions& options) {
  auto parsed = parseWsUrl(url);
  if (!parsed)
    return parsed.error();
  auto proxy =
      proxyFor(ProxySettings::FromEnvironment(), parsed->secure, parsed->host, parsed->port);
  if (!proxy)
    return proxy.error().Wrap("proxy: ");
  if (parsed->secure)
    return dialWith<TlsLayer>(*parsed, *proxy, options);
  return dialWith<PlainLayer>(*parsed, *proxy, options);
}

}  // namespace bridge::vocly
