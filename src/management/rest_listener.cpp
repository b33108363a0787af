#include "management/rest_listener.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace management {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A pause before accepting again after a failed accept (out of descriptors), so that the
// listener neither spins nor gives up.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long a refused request's remaining input is read and dropped, so that the client sees
// the answer rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);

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

// Malformed requests, as opposed to connections that ended or timed out.
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

http::response<http::string_body> plainAnswer(http::status status, std::string_view text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(text) + "\n";
  return response;
}

}  // namespace

struct HttpListener::Impl {
  class Session;
  class Writer;

  // A request's handler task; finished is set as its last step, so joining it is immediate.
  struct RequestTask {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };

  Impl(Handler h, Timing t, Limits l) : handler(std::move(h)), timing(t), limits(l) {}

  void acceptNext();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void admit(tcp::socket socket);
  void closeAcceptor();
  // The following need mu.
  bool reserveBody(std::uint64_t bytes);
  void releaseBody(std::uint64_t& bytes);
  void forget(const Session* session);
  void takeFinished(std::list<RequestTask>& finished);

  const Handler handler;
  const Timing timing;
  const Limits limits;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};

  std::mutex mu;
  bool closed = false;
  std::list<std::shared_ptr<Session>> sessions;
  std::uint64_t bodyBytes = 0;
  std::list<RequestTask> tasks;
};

// One connection. Its socket is used only on the I/O thread; a handler task asks that thread
// to send its answer. The phase and the body reservation are guarded by the listener's mutex.
class HttpListener::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Phase {
    kIdle,      // waiting for a request's header
    kReading,   // a request's body is arriving
    kRefusing,  // the listener's own error answer is being sent
    kHandling,  // the handler runs, nothing sent yet
    kWriting,   // the handler's answer is being sent
    kAnswered,  // the handler still runs, its answer is sent
    kClosed,
  };

  Session(Impl& owner, tcp::socket socket) : owner_(owner), stream_(std::move(socket)) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec)
      remote_ = endpointText(endpoint);
  }

  // Needs mu.
  Phase phase() const { return phase_; }
  // Nothing of the connection is in progress: it waits for a request, or its handler has
  // answered already.
  bool Idle() const { return phase_ == Phase::kIdle || phase_ == Phase::kAnswered; }
  Clock::time_point idleSince() const { return idleSince_; }
  // A request is arriving or waits for its answer.
  bool Busy() const {
    return phase_ == Phase::kReading || phase_ == Phase::kHandling || phase_ == Phase::kWriting;
  }
  // Closes the connection from any thread; a handler still running sees the close when it
  // answers.
  void CloseLocked() {
    if (phase_ == Phase::kClosed)
      return;
    // A handler task still holds the body; it releases the reservation when it ends.
    if (!handlerRuns())
      owner_.releaseBody(reserved_);
    phase_ = Phase::kClosed;
    asio::post(owner_.ioc, [self = shared_from_this()] { self->closeSocket(); });
    // Posted before the guard goes, so the I/O thread runs the close before it can end.
    work_.reset();
  }

  // I/O thread: waits for the next request.
  void ReadHeader() {
    {
      std::lock_guard lock(owner_.mu);
      if (phase_ == Phase::kClosed)
        return;
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(owner_.limits.maxBody);
    stream_.expires_after(owner_.timing.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->guarded([&] { self->onHeader(ec); });
                            });
  }

  // Handler task: sends the answer and waits until it is sent; false when it was not.
  bool Send(http::response<http::string_body>& response) {
    response.prepare_payload();
    // Shared, so that the I/O thread may still be leaving set_value when this task goes on.
    auto sent = std::make_shared<std::promise<bool>>();
    auto result = sent->get_future();
    {
      std::lock_guard lock(owner_.mu);
      if (phase_ != Phase::kHandling)
        return false;
      phase_ = Phase::kWriting;
      // The work guard keeps the I/O thread running until this write has completed.
      asio::post(owner_.ioc, [this, self = shared_from_this(), &response, sent] {
        try {
          stream_.expires_after(owner_.timing.writeTimeout);
          http::async_write(stream_, response,
                            [this, self, sent](beast::error_code ec, std::size_t) {
                              {
                                std::lock_guard lock(owner_.mu);
                                if (phase_ == Phase::kWriting) {
                                  phase_ = Phase::kAnswered;
                                  idleSince_ = Clock::now();
                                }
                              }
                              sent->set_value(!ec);
                            });
        } catch (const std::exception&) {
          sent->set_value(false);
        }
      });
    }
    return result.get();
  }

  // Handler task, as its last step: releases the body and goes on with the next request or
  // closes the connection.
  void HandlerDone(bool keepAlive) {
    std::lock_guard lock(owner_.mu);
    owner_.releaseBody(reserved_);
    if (phase_ == Phase::kClosed)
      return;
    if (!keepAlive || owner_.closed) {
      CloseLocked();
      return;
    }
    phase_ = Phase::kIdle;
    idleSince_ = Clock::now();
    asio::post(owner_.ioc,
               [self = shared_from_this()] { self->guarded([&] { self->ReadHeader(); }); });
    work_.reset();
  }

 private:
  bool handlerRuns() const {
    return phase_ == Phase::kHandling || phase_ == Phase::kWriting || phase_ == Phase::kAnswered;
  }

  // Runs one step on the I/O thread; a step that fails (out of memory) ends the connection
  // instead of the serving thread.
  template <typename Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception&) {
      closeFromIo();
    }
  }

  void closeFromIo() {
    {
      std::lock_guard lock(owner_.mu);
      if (phase_ != Phase::kClosed && !handlerRuns()) {
        owner_.releaseBody(reserved_);
        phase_ = Phase::kClosed;
      }
    }
    closeSocket();
  }

  void closeSocket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    std::lock_guard lock(owner_.mu);
    owner_.forget(this);
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) {
      endRead(ec);
      return;
    }
    const auto length = parser_->content_length();
    if (length && *length > owner_.limits.maxBody) {
      refuse(http::status::payload_too_large, "Request body too large");
      return;
    }
    // A body of unknown length may grow to the limit.
    const std::uint64_t need = length ? *length : (parser_->chunked() ? owner_.limits.maxBody : 0);
    bool reserved = false;
    {
      std::lock_guard lock(owner_.mu);
      if (phase_ == Phase::kClosed)
        return;
      reserved = owner_.reserveBody(need);
      if (reserved) {
        reserved_ = need;
        phase_ = Phase::kReading;
      }
    }
    if (!reserved) {
      refuse(http::status::service_unavailable, "Too many requests in progress; try again");
      return;
    }
    const auto& header = parser_->get();
    if (header.version() >= 11 &&
        boost::algorithm::iequals(header[http::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(owner_.timing.readTimeout);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
                          self->guarded([&] {
                            if (e)
                              self->endRead(e);
                            else
                              self->readBody();
                          });
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    stream_.expires_after(owner_.timing.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->guarded([&] {
                         if (ec)
                           self->endRead(ec);
                         else
                           self->dispatch();
                       });
                     });
  }

  void endRead(const beast::error_code& ec) {
    if (ec == http::error::body_limit)
      refuse(http::status::payload_too_large, "Request body too large");
    else if (isMalformed(ec))
      refuse(http::status::bad_request, "Bad request");
    else
      closeFromIo();
  }

  // Answers with the listener's own plain-text error and closes the connection.
  void refuse(http::status status, std::string_view text) {
    {
      std::lock_guard lock(owner_.mu);
      if (phase_ == Phase::kClosed)
        return;
      owner_.releaseBody(reserved_);
      phase_ = Phase::kRefusing;
    }
    auto response = std::make_shared<http::response<http::string_body>>(plainAnswer(status, text));
    response->keep_alive(false);
    response->prepare_payload();
    stream_.expires_after(owner_.timing.writeTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        self->guarded([&] {
                          if (ec) {
                            self->closeFromIo();
                            return;
                          }
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          self->stream_.expires_after(kDrainTime);
                          self->drain();
                        });
                      });
  }

  // Reads and drops what the client still sends until it closes or the drain time is over.
  void drain() {
    stream_.async_read_some(asio::buffer(drop_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->guarded([&] {
                                if (ec)
                                  self->closeFromIo();
                                else
                                  self->drain();
                              });
                            });
  }

  // The request is complete: run the handler on a task of its own.
  void dispatch();
  void runHandler(HttpRequest request, unsigned version, bool keepAlive);

  Impl& owner_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 4096> drop_{};
  std::string remote_;
  // Guarded by owner_.mu.
  Phase phase_ = Phase::kIdle;
  Clock::time_point idleSince_ = Clock::now();
  std::uint64_t reserved_ = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

// Collects the handler's answer and sends it through the session.
class HttpListener::Impl::Writer : public ResponseWriter {
 public:
  Writer(Session& session, unsigned version, bool keepAlive) : session_(session) {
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
  void Flush() override {
    if (sent_)
      return;
    sent_ = true;
    if (!response_.body().empty() && response_.find(http::field::content_type) == response_.end())
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.set("X-Content-Type-Options", "nosniff");
    writeFailed_ = !session_.Send(response_);
  }

  // Replaces an unsent answer with a plain-text server error.
  void Fail() {
    if (sent_)
      return;
    const bool keepAlive = response_.keep_alive();
    const unsigned version = response_.version();
    response_ = plainAnswer(http::status::internal_server_error, "Internal error");
    response_.version(version);
    response_.keep_alive(keepAlive);
  }

  bool KeepAlive() const { return response_.keep_alive() && !writeFailed_; }

 private:
  Session& session_;
  http::response<http::string_body> response_{http::status::ok, 11};
  bool statusSet_ = false;
  bool sent_ = false;
  bool writeFailed_ = false;
};

void HttpListener::Impl::Session::dispatch() {
  auto& message = parser_->get();
  auto target = boost::urls::parse_origin_form(message.target());
  if (!target) {
    refuse(http::status::bad_request, "Bad request");
    return;
  }
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.path = std::string(target->path());
  request.query = std::string(target->encoded_query());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  request.remoteAddr = remote_;
  const unsigned version = message.version();
  const bool keepAlive = message.keep_alive();
  parser_.reset();

  std::list<RequestTask> finished;
  bool started = false;
  {
    std::lock_guard lock(owner_.mu);
    if (phase_ == Phase::kClosed)
      return;
    owner_.takeFinished(finished);
    phase_ = Phase::kHandling;
    work_.emplace(owner_.ioc.get_executor());
    try {
      auto& task = owner_.tasks.emplace_back();
      task.thread = std::jthread([self = shared_from_this(), request = std::move(request), version,
                                  keepAlive, &done = task.finished](std::stop_token stop) mutable {
        request.cancel = std::move(stop);
        self->runHandler(std::move(request), version, keepAlive);
        done.store(true);
      });
      started = true;
    } catch (const std::exception&) {
      // No thread (or no memory) for it now: the client may try again.
      if (!owner_.tasks.empty() && !owner_.tasks.back().thread.joinable())
        owner_.tasks.pop_back();
    }
    if (!started) {
      work_.reset();
      phase_ = Phase::kReading;
    }
  }
  // Joined outside the lock; these tasks have ended already.
  finished.clear();
  if (!started)
    refuse(http::status::service_unavailable, "Too many requests in progress; try again");
}

void HttpListener::Impl::Session::runHandler(HttpRequest request, unsigned version,
                                             bool keepAlive) {
  bool keep = false;
  try {
    Writer writer(*this, version, keepAlive);
    try {
      owner_.handler(writer, request);
    } catch (...) {
      writer.Fail();
    }
    // The body goes before the answer, so that a client that has its answer finds the room
    // its body took free again.
    request = HttpRequest();
    {
      std::lock_guard lock(owner_.mu);
      owner_.releaseBody(reserved_);
    }
    writer.Flush();
    keep = writer.KeepAlive();
  } catch (...) {
    // No answer could be made (out of memory): the connection closes.
  }
  request = HttpRequest();
  HandlerDone(keep);
}

bool HttpListener::Impl::reserveBody(std::uint64_t bytes) {
  if (bytes > limits.bodyBudget - std::min(bodyBytes, limits.bodyBudget))
    return false;
  bodyBytes += bytes;
  return true;
}

void HttpListener::Impl::releaseBody(std::uint64_t& bytes) {
  bodyBytes -= std::min(bodyBytes, bytes);
  bytes = 0;
}

void HttpListener::Impl::forget(const Session* session) {
  sessions.remove_if([session](const auto& s) { return s.get() == session; });
}

void HttpListener::Impl::takeFinished(std::list<RequestTask>& finished) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto next = std::next(it);
    if (it->finished.load())
      finished.splice(finished.end(), tasks, it);
    it = next;
  }
}

void HttpListener::Impl::acceptNext() {
  {
    std::lock_guard lock(mu);
    if (closed)
      return;
  }
  acceptor.async_accept(
      ioc, [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpListener::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open())
    return;
  if (ec) {
    acceptPause.expires_after(kAcceptRetry);
    acceptPause.async_wait([this](beast::error_code e) {
      if (!e)
        acceptNext();
    });
    return;
  }
  try {
    admit(std::move(socket));
  } catch (const std::exception&) {
    // Out of memory for one more connection: it is dropped, the others go on.
  }
  acceptNext();
}

void HttpListener::Impl::admit(tcp::socket socket) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    if (closed)
      return;
    std::size_t open = 0;
    Session* waitedLongest = nullptr;
    for (const auto& s : sessions) {
      if (s->phase() == Session::Phase::kClosed)
        continue;
      ++open;
      if (s->Idle() && (waitedLongest == nullptr || s->idleSince() < waitedLongest->idleSince()))
        waitedLongest = s.get();
    }
    if (open >= limits.maxConnections) {
      if (waitedLongest == nullptr)
        return;  // the socket closes as it goes
      waitedLongest->CloseLocked();
    }
    session = std::make_shared<Session>(*this, std::move(socket));
    sessions.push_back(session);
  }
  session->ReadHeader();
}

void HttpListener::Impl::closeAcceptor() {
  std::lock_guard lock(mu);
  closed = true;
  asio::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
  });
}

HttpListener::HttpListener(Handler handler, Timing timing, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), timing, limits)) {}

HttpListener::~HttpListener() {
  Close();
  // Runs what Close left for the I/O thread; no handler task waits on it any more.
  impl_->ioc.restart();
  impl_->ioc.run();
  std::list<Impl::RequestTask> tasks;
  {
    std::lock_guard lock(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  tasks.clear();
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
  for (;;) {
    try {
      impl_->ioc.run();
      return;
    } catch (const std::exception&) {
      // A step outside any connection failed (out of memory); the listener goes on serving.
    }
  }
}

bool HttpListener::Shutdown(std::chrono::milliseconds grace) {
  impl_->closeAcceptor();
  const auto deadline = Clock::now() + grace;
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& session : impl_->sessions) {
        if (session->Busy())
          busy = true;
        else
          session->CloseLocked();
      }
    }
    if (!busy)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void HttpListener::Close() {
  impl_->closeAcceptor();
  std::vector<std::stop_source> running;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& session : impl_->sessions)
      session->CloseLocked();
    for (auto& task : impl_->tasks)
      running.push_back(task.thread.get_stop_source());
  }
  // Outside the lock: a request's cancellation may run code of its own.
  for (auto& source : running)
    source.request_stop();
}

}  // namespace management
