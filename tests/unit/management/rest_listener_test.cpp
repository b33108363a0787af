#include "management/rest_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace management {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds every wait of the client so that a fault shows as a failure rather than a hang; no
// behaviour under test comes near it.
constexpr auto kGuard = std::chrono::seconds(30);

// One raw connection to the listener.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    stream_.expires_after(kGuard);
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view text) {
    beast::error_code ignored;
    asio::write(stream_.socket(), asio::buffer(text), ignored);
  }

  // Reads until marker has arrived (the text up to and including it), or until the peer
  // closed the connection (everything read, marker or not).
  std::string ReadUntil(std::string_view marker) {
    for (;;) {
      if (auto at = pending_.find(marker); !marker.empty() && at != std::string::npos) {
        std::string out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return out;
      }
      if (!readSome()) {
        std::string out;
        out.swap(pending_);
        return out;
      }
    }
  }

  // Everything until the peer closes the connection.
  std::string ReadToEnd() { return ReadUntil(""); }

  // One answer with a Content-Length body (status line, headers and body).
  std::string ReadAnswer() {
    std::string head = ReadUntil("\r\n\r\n");
    const auto field = head.find("Content-Length: ");
    if (field == std::string::npos)
      return head;
    const std::size_t length = std::stoul(head.substr(field + 16));
    while (pending_.size() < length && readSome()) {
    }
    std::string body = pending_.substr(0, length);
    pending_.erase(0, body.size());
    return head + body;
  }

 private:
  bool readSome() {
    char data[4096];
    beast::error_code result;
    std::size_t got = 0;
    stream_.expires_after(kGuard);
    stream_.async_read_some(asio::buffer(data), [&](beast::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    io_.restart();
    io_.run();
    pending_.append(data, got);
    return !result;
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  std::string pending_;
};

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string post(std::string_view path, const std::string& body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Holds handlers until released, and tells how many are held.
class Hold {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  void WaitUntilHolding(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

class HttpListenerTest : public ::testing::Test {
 protected:
  void Start(HttpListenerTiming timing = {}, HttpListenerLimits limits = {}) {
    listener_ = std::make_unique<HttpListener>(
        [this](ResponseWriter& w, const HttpRequest& r) { handle(w, r); }, timing, limits);
    ASSERT_FALSE(listener_->Listen("127.0.0.1:0"));
    port_ = listener_->Port();
    serving_ = std::jthread([this] { listener_->Serve(); });
  }

  void TearDown() override {
    hold_.Release();
    if (listener_) {
      listener_->Close();
      serving_.join();
      listener_.reset();
    }
  }

  // "/hold" waits for the test, "/answer-then-hold" answers first, "/throw" and "/throw-int"
  // fail, "/cancel" waits for its cancellation; everything else answers the body's size.
  void handle(ResponseWriter& w, const HttpRequest& r) {
    if (r.path == "/hold") {
      hold_.Wait();
    } else if (r.path == "/answer-then-hold") {
      w.Write("early");
      w.Flush();
      hold_.Wait();
      return;
    } else if (r.path == "/throw") {
      w.SetHeader("Content-Type", "text/html");
      w.Write("<p>half");
      throw std::runtime_error("handler fault");
    } else if (r.path == "/throw-int") {
      throw 7;
    } else if (r.path == "/cancel") {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, r.cancel, [] { return false; });
      cancelSeen_.set_value(r.cancel.stop_requested());
      return;
    }
    w.Write("size " + std::to_string(r.body.size()));
  }

  bool Answered(const std::string& answer, std::string_view status) {
    return answer.starts_with("HTTP/1.1 " + std::string(status));
  }

  std::unique_ptr<HttpListener> listener_;
  std::jthread serving_;
  unsigned short port_ = 0;
  Hold hold_;
  std::promise<bool> cancelSeen_;
};

TEST_F(HttpListenerTest, IdleConnectionsAreClosedAfterTheHeaderTimeout) {
  HttpListenerTiming timing;
  timing.headerTimeout = 50ms;
  Start(timing);
  RawClient silent(port_);
  EXPECT_EQ(silent.ReadToEnd(), "");

  RawClient partial(port_);
  partial.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(partial.ReadToEnd(), "");

  // Between requests a kept-alive connection has the same time.
  RawClient kept(port_);
  kept.Send(get("/"));
  EXPECT_TRUE(Answered(kept.ReadAnswer(), "200"));
  EXPECT_EQ(kept.ReadToEnd(), "");
}

TEST_F(HttpListenerTest, AnExcessConnectionTakesThePlaceOfTheLongestIdle) {
  HttpListenerLimits limits;
  limits.maxConnections = 2;
  Start({}, limits);
  RawClient first(port_);
  first.Send(get("/"));
  ASSERT_TRUE(Answered(first.ReadAnswer(), "200"));
  RawClient second(port_);
  second.Send(get("/"));
  ASSERT_TRUE(Answered(second.ReadAnswer(), "200"));

  RawClient third(port_);
  third.Send(get("/"));
  EXPECT_TRUE(Answered(third.ReadAnswer(), "200"));
  EXPECT_EQ(first.ReadToEnd(), "");
  second.Send(get("/"));
  EXPECT_TRUE(Answered(second.ReadAnswer(), "200"));
}

TEST_F(HttpListenerTest, AnExcessConnectionIsClosedWhenEveryOtherHasARequestInProgress) {
  HttpListenerLimits limits;
  limits.maxConnections = 2;
  Start({}, limits);
  RawClient first(port_);
  RawClient second(port_);
  first.Send(get("/hold"));
  second.Send(get("/hold"));
  hold_.WaitUntilHolding(2);

  RawClient third(port_);
  third.Send(get("/"));
  EXPECT_EQ(third.ReadToEnd(), "");

  hold_.Release();
  EXPECT_TRUE(Answered(first.ReadAnswer(), "200"));
  EXPECT_TRUE(Answered(second.ReadAnswer(), "200"));
  RawClient fourth(port_);
  fourth.Send(get("/"));
  EXPECT_TRUE(Answered(fourth.ReadAnswer(), "200"));
}

TEST_F(HttpListenerTest, BodiesBeyondTheLimitOrTheBudgetAreRefused) {
  HttpListenerLimits limits;
  limits.maxBody = 1000;
  limits.bodyBudget = 1500;
  Start({}, limits);
  {
    RawClient large(port_);
    large.Send(post("/", std::string(1001, 'x')));
    const std::string answer = large.ReadAnswer();
    EXPECT_TRUE(Answered(answer, "413")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  }
  {
    RawClient chunked(port_);
    chunked.Send(
        "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3e8\r\n" +
        std::string(1000, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n");
    EXPECT_TRUE(Answered(chunked.ReadAnswer(), "413"));
  }

  // A held request keeps its 1000 bytes: 600 more do not fit, 500 do.
  RawClient held(port_);
  held.Send(post("/hold", std::string(1000, 'h')));
  hold_.WaitUntilHolding(1);
  RawClient over(port_);
  over.Send(post("/", std::string(600, 'o')));
  const std::string refused = over.ReadAnswer();
  EXPECT_TRUE(Answered(refused, "503")) << refused;
  RawClient fits(port_);
  fits.Send(post("/", std::string(500, 'f')));
  EXPECT_NE(fits.ReadAnswer().find("size 500"), std::string::npos);

  hold_.Release();
  EXPECT_NE(held.ReadAnswer().find("size 1000"), std::string::npos);
  RawClient after(port_);
  after.Send(post("/", std::string(1000, 'a')));
  EXPECT_NE(after.ReadAnswer().find("size 1000"), std::string::npos);
}

TEST_F(HttpListenerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpListenerLimits limits;
  limits.maxBody = 1000;
  Start({}, limits);
  RawClient client(port_);
  client.Send(
      "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  EXPECT_NE(client.ReadAnswer().find("size 5"), std::string::npos);

  // A body that will be refused is refused before the client sends it.
  RawClient large(port_);
  large.Send(
      "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_TRUE(Answered(large.ReadAnswer(), "413"));
}

TEST_F(HttpListenerTest, AFailingHandlerAnswersAPlainServerError) {
  Start();
  for (const char* path : {"/throw", "/throw-int"}) {
    RawClient client(port_);
    client.Send(get(path));
    const std::string answer = client.ReadAnswer();
    EXPECT_TRUE(Answered(answer, "500")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(answer.find("<p>"), std::string::npos);
  }
  RawClient after(port_);
  after.Send(get("/"));
  EXPECT_TRUE(Answered(after.ReadAnswer(), "200"));
}

TEST_F(HttpListenerTest, MalformedRequestsGetAPlainBadRequest) {
  Start();
  RawClient client(port_);
  client.Send("NOT<script> HTTP\r\n\r\n");
  const std::string answer = client.ReadToEnd();
  EXPECT_TRUE(Answered(answer, "400")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

TEST_F(HttpListenerTest, CloseCancelsRunningRequestsAndNeverWaitsForThem) {
  Start();
  RawClient cancelled(port_);
  cancelled.Send(get("/cancel"));
  RawClient held(port_);
  held.Send(get("/hold"));
  hold_.WaitUntilHolding(1);

  listener_->Close();
  // The serving task ends while a handler that ignores its cancellation still runs.
  auto served = std::async(std::launch::async, [this] { serving_.join(); });
  ASSERT_EQ(served.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(cancelSeen_.get_future().get());
  EXPECT_EQ(cancelled.ReadToEnd(), "");
  EXPECT_EQ(held.ReadToEnd(), "");
  hold_.Release();
  listener_.reset();
}

TEST_F(HttpListenerTest, ShutdownDoesNotWaitForHandlersThatHaveAnswered) {
  Start();
  RawClient answered(port_);
  answered.Send(get("/answer-then-hold"));
  EXPECT_NE(answered.ReadAnswer().find("early"), std::string::npos);
  hold_.WaitUntilHolding(1);
  EXPECT_TRUE(listener_->Shutdown(0ms));
  EXPECT_EQ(answered.ReadToEnd(), "");
}

TEST_F(HttpListenerTest, ShutdownReportsRequestsStillWaitingForTheirAnswer) {
  Start();
  RawClient held(port_);
  held.Send(get("/hold"));
  hold_.WaitUntilHolding(1);
  EXPECT_FALSE(listener_->Shutdown(0ms));
  hold_.Release();
  EXPECT_TRUE(Answered(held.ReadAnswer(), "200"));
}

}  // namespace
}  // namespace management
