/*
 * Tests WebSocket dialing, a connection's write queue and paused reading, name lookups bounded by
 * deadlines and stop tokens, and a client that must keep answering while a dial blocks. Loopback
 * peers stand in for servers: a listener that accepts and stays silent, and a peer that completes
 * the upgrade and then never reads. A resolver that blocks until released stands in for
 * unreachable name servers, and Inbox collects what a receiver is given. Every wait is bounded by
 * kHang, so a hang shows up as a failed assertion instead of a stuck test.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/vocly/base64.h"
#include "bridge/vocly/name_lookup.h"
#include "bridge/vocly/websocket.h"
#include "client_fixture.h"

namespace bridge::vocly::testing {
namespace {

// Generous limit for calls that must not wait for a stalled resolver: only a hang fails it.
constexpr auto kHang = 20s;

// What a connection's receiver was given: the messages in order, then the end. Pauses reading
// after every pauseEvery-th message (0: never) until the test resumes it.
class Inbox {
 public:
  explicit Inbox(int pauseEvery = 0) : pauseEvery_(pauseEvery) {}

  Receiver Take() {
    // The return value tells the connection whether to keep reading: with pauseEvery 8 it returns
    // false after messages 8, 16, 24 and so on, and always true when pauseEvery is 0.
    return [this](base::Result<WsMessage> message) {
      std::lock_guard lock(mu_);
      if (!message) {
        // The end is kept as a set error; WaitForEnd relies on a set error converting to true.
        end_ = message.error();
      } else {
        messages_.push_back(std::move(*message));
      }
      changed_.notify_all();
      return pauseEvery_ == 0 || messages_.size() % pauseEvery_ != 0;
    };
  }
  // Waits until n messages or the end have come.
  std::vector<WsMessage> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // On timeout this returns whatever has arrived, so callers compare sizes; WaitFor(0) returns
    // at once with the current messages.
    changed_.wait_for(lock, kHang, [&] { return messages_.size() >= n || end_; });
    return messages_;
  }
  base::Error WaitForEnd() {
    std::unique_lock lock(mu_);
    // Returns an unset error if no end came within kHang, which makes the callers' EXPECT_TRUE
    // fail.
    changed_.wait_for(lock, kHang, [&] { return static_cast<bool>(end_); });
    return end_;
  }

 private:
  const std::size_t pauseEvery_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<WsMessage> messages_;
  base::Error end_;
};

// A resolver that does not answer until released (as one whose servers are unreachable),
// then answers 127.0.0.1. Its state outlives the lookup tasks that use it.
class StalledResolver {
 public:
  NameLookup Lookup() const {
    // The lambda captures the shared state, not this, so lookup tasks still blocked after the
    // resolver object is destroyed touch live state.
    return [state = state_](const std::string&,
                            const std::string&) -> base::Result<std::vector<std::string>> {
      std::unique_lock lock(state->mu);
      ++state->calls;
      state->changed.notify_all();
      // Every call blocks until Release, then answers only the loopback address.
      state->changed.wait(lock, [&] { return state->released; });
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  int Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  bool WaitForCall() const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, kHang, [&] { return state_->calls > 0; });
  }
  void Release() const {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // Releasing on destruction lets any lookup task still blocked return, so an owner that joins its
  // tasks afterwards does not hang.
  ~StalledResolver() { Release(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A loopback TCP port that accepts connections and never says a word.
class SilentListener {
 public:
  // Binding with port 0 lets the kernel choose a free port, which getsockname reads back;
  // connections complete in the backlog but are never accepted, so no byte is ever sent.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback WebSocket peer that takes the upgrade, runs `afterUpgrade` on the socket and then
// reads nothing, as a server whose network has stalled: once the socket buffers are full, no
// write of the client completes.
class DeafPeer {
 public:
  // The server thread starts last, after port_ is set and the listener is listening, so a dial
  // right after construction finds the port ready.
  explicit DeafPeer(std::function<void(int)> afterUpgrade = {})
      : listener_(::socket(AF_INET, SOCK_STREAM, 0)), afterUpgrade_(std::move(afterUpgrade)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { takeUpgrade(); });
  }
  // Shutting down the listener makes a blocked accept return when no client ever connected, so the
  // join can finish; peer_ is read only after the join.
  ~DeafPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
    if (peer_ >= 0)
      ::close(peer_);
  }
  int port() const { return port_; }

 private:
  void takeUpgrade() {
    // Accepts one client, reads until the blank line ending the headers, and gives up silently on
    // EOF, a read error or a missing key.
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ < 0)
      return;
    std::string request;
    std::array<char, 1024> buffer{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(peer_, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        return;
      request.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(field);
    if (at == std::string::npos)
      return;
    const std::size_t from = at + field.size();
    // The accept value the client checks is the Base64 of the SHA-1 of the request's key with the
    // protocol's fixed suffix appended.
    const std::string key = request.substr(from, request.find("\r\n", from) - from) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        EncodeBase64(digest) + "\r\n\r\n";
    ::send(peer_, answer.data(), answer.size(), MSG_NOSIGNAL);
    // The hook runs on the server thread; afterwards nothing reads the socket, which stays open
    // until the destructor.
    if (afterUpgrade_)
      afterUpgrade_(peer_);
  }

  int listener_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::function<void(int)> afterUpgrade_;
  std::thread server_;
};

base::Result<std::shared_ptr<WebSocketConnection>> dialPeer(
    const DeafPeer& peer, std::chrono::milliseconds writeTimeout = DialOptions{}.writeTimeout) {
  DialOptions options;
  options.handshakeTimeout = kHang;
  options.writeTimeout = writeTimeout;
  return DialWebSocket("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws", options);
}

TEST(DialTest, QueuedWritesNeverWaitForAPeerThatStopsReading) {
  DeafPeer peer;
  const auto dialed = dialPeer(peer, 200ms);
  ASSERT_TRUE(dialed) << dialed.error().message();
  const std::shared_ptr<WebSocketConnection> ws = *dialed;

  // Far more than the socket buffers hold: the queue refuses once it is full, never waits.
  auto queueing = std::async(std::launch::async, [&] {
    const std::string chunk(64 * 1024, 'x');
    base::Error refused;
    while (!refused)
      refused = ws->Queue(WsMessage{true, chunk});
    return refused;
  });
  ASSERT_EQ(queueing.wait_for(kHang), std::future_status::ready) << "Queue waits for the peer";
  const std::string refused = queueing.get().message();
  // Either the queue filled first or the 200ms write timeout already ended the connection; both
  // count as a refusal that did not wait.
  EXPECT_TRUE(refused == "send queue is full" || refused == "write timed out") << refused;

  // The write the peer does not take times out and ends the connection: later writes and the
  // reader learn it at once.
  ASSERT_TRUE(Eventually([&] { return ws->WriteFailure().message() == "write timed out"; }));
  // Once the write has failed, a later Queue returns the same error without waiting.
  EXPECT_EQ(ws->Queue(WsMessage{false, "late"}).message(), "write timed out");
  Inbox inbox;
  // A receiver registered after the failure must still be given the end.
  ws->Receive(inbox.Take());
  EXPECT_TRUE(inbox.WaitForEnd()) << "the receiver never learns the end";
}

TEST(DialTest, ReceivedMessagesArriveInOrderAcrossPausesBeforeTheEnd) {
  constexpr int kMessages = 50;
  constexpr int kPauseEvery = 8;
  // Payloads "message 0" to "message 49" are at most 10 bytes, so a single length byte is enough;
  // shutting down the write side afterwards gives the client its end after the last frame.
  DeafPeer peer([](int fd) {
    std::string frames;
    for (int i = 0; i < kMessages; ++i) {
      const std::string payload = "message " + std::to_string(i);
      frames += static_cast<char>(0x82);  // final binary frame, unmasked from a server
      frames += static_cast<char>(payload.size());
      frames += payload;
    }
    ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  const auto dialed = dialPeer(peer);
  ASSERT_TRUE(dialed) << dialed.error().message();
  const std::shared_ptr<WebSocketConnection> ws = *dialed;
  Inbox inbox(kPauseEvery);
  ws->Receive(inbox.Take());
  // Pauses happen at 8, 16, and so on up to 48; after the last Resume the remaining 2 messages and
  // then the end arrive without another pause.
  for (std::size_t paused = kPauseEvery; paused < kMessages; paused += kPauseEvery) {
    ASSERT_EQ(inbox.WaitFor(paused).size(), paused);
    // Reading stays paused: nothing more, not even the end, until Resume.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(inbox.WaitFor(0).size(), paused) << "read on while paused";
    ws->Resume();
  }
  const auto messages = inbox.WaitFor(kMessages);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_TRUE(messages[i].binary);
    EXPECT_EQ(messages[i].data, "message " + std::to_string(i));
  }
  EXPECT_TRUE(inbox.WaitForEnd());
}

TEST(DialTest, ClosingAPausedConnectionEndsItsReading) {
  DeafPeer peer([](int fd) {
    // One binary frame with a one-byte payload; the peer keeps its side open, so with Inbox(1)
    // pausing after that message, the end can only come from Close.
    const std::string frame = "\x82\x01x";
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  });
  const auto dialed = dialPeer(peer);
  ASSERT_TRUE(dialed) << dialed.error().message();
  const std::shared_ptr<WebSocketConnection> ws = *dialed;
  Inbox inbox(1);
  ws->Receive(inbox.Take());
  ASSERT_EQ(inbox.WaitFor(1).size(), 1U);
  ws->Close();
  EXPECT_TRUE(inbox.WaitForEnd()) << "a paused reader never learns the end";
}

TEST(DialTest, APeerThatStopsReadingHoldsUpNoOtherConnection) {
  DeafPeer stalled;
  DeafPeer talking([](int fd) {
    const std::string frame = "\x82\x05hello";
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  });
  // With a kHang write timeout this connection's blocked write neither completes nor fails during
  // the test.
  const auto blocked = dialPeer(stalled, kHang);
  ASSERT_TRUE(blocked) << blocked.error().message();
  const std::string chunk(64 * 1024, 'x');
  // Queues until Queue refuses, which leaves the connection's write blocked on a peer that never
  // reads.
  while (!(*blocked)->Queue(WsMessage{true, chunk})) {
  }

  const auto dialed = dialPeer(talking);
  ASSERT_TRUE(dialed) << dialed.error().message();
  Inbox inbox;
  (*dialed)->Receive(inbox.Take());
  const auto messages = inbox.WaitFor(1);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].data, "hello");
  // An unset failure shows the stalled connection was still blocked while the other one delivered
  // its frame.
  EXPECT_FALSE((*blocked)->WriteFailure()) << "the stalled write should still be waiting";
}

TEST(DialTest, AReceiverMayHoldTheLastReferenceToItsConnection) {
  // Shutting down the write side right after the upgrade gives the receiver its end at once.
  DeafPeer peer([](int fd) { ::shutdown(fd, SHUT_WR); });
  auto dialed = dialPeer(peer);
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::shared_ptr<WebSocketConnection> ws = std::move(*dialed);
  WebSocketConnection& connection = *ws;
  auto ended = std::make_shared<std::promise<void>>();
  // The receiver is dropped on the I/O task after the end, and with it the connection.
  connection.Receive([owned = std::move(ws), ended](base::Result<WsMessage> message) {
    if (!message)
      ended->set_value();
    return true;
  });
  ASSERT_EQ(ended->get_future().wait_for(kHang), std::future_status::ready);

  // The I/O task goes on serving connections.
  DeafPeer next;
  // A second dial succeeding shows the I/O task survived destroying a connection from inside its
  // own receiver.
  const auto again = dialPeer(next);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(NameLookupsTest, AStalledLookupIsLeftBehindAtTheDeadline) {
  // Declared before the resolver so it is destroyed after it, once the resolver's destructor has
  // released any blocked lookup.
  std::shared_ptr<NameLookups> lookups;  // joins its tasks after the resolver is released
  StalledResolver resolver;
  lookups = std::make_shared<NameLookups>(resolver.Lookup());
  auto first = std::async(std::launch::async, [&] {
    // The resolver never answers, so only the 100ms deadline can end this call.
    return lookups->Resolve("stalled.test", "443", std::chrono::steady_clock::now() + 100ms);
  });
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  const auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "lookup stalled.test: timed out");

  // Asking again while the first lookup still runs joins it instead of starting another.
  auto second = std::async(std::launch::async, [&] {
    return lookups->Resolve("stalled.test", "443", std::chrono::steady_clock::now() + 50ms);
  });
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(second.get());
  // A single resolver call proves the second Resolve joined the first lookup still running.
  EXPECT_EQ(resolver.Calls(), 1);

  // Once the resolver answers, the answer is there for whoever still asks.
  resolver.Release();
  const auto third =
      lookups->Resolve("stalled.test", "443", std::chrono::steady_clock::now() + kHang);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::vector<std::string>{"127.0.0.1"});
}

TEST(NameLookupsTest, AStopRequestEndsTheWait) {
  std::shared_ptr<NameLookups> lookups;  // joins its tasks after the resolver is released
  StalledResolver resolver;
  lookups = std::make_shared<NameLookups>(resolver.Lookup());
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return lookups->Resolve("stalled.test", "443", std::chrono::steady_clock::now() + kHang,
                            stop.get_token());
  });
  // Waiting for the call ensures the stop lands while the lookup is already blocked, not before it
  // starts.
  ASSERT_TRUE(resolver.WaitForCall());
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  const auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "lookup stalled.test: canceled");
}

TEST(NameLookupsTest, AddressLiteralsNeedNoLookup) {
  StalledResolver resolver;
  NameLookups lookups(resolver.Lookup());
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  // IPv4 and IPv6 literals come back unchanged, and the resolver is never called.
  EXPECT_EQ(*lookups.Resolve("127.0.0.1", "80", deadline), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(*lookups.Resolve("::1", "80", deadline), std::vector<std::string>{"::1"});
  EXPECT_EQ(resolver.Calls(), 0);
}

TEST(DialTest, AStalledLookupEndsTheDialAtItsDeadline) {
  DialOptions options;  // its lookups join their tasks after the resolver is released
  StalledResolver resolver;
  // The handshake timeout also bounds the lookup: the resolver never answers, and the dial fails
  // after 100ms naming the host and port.
  options.handshakeTimeout = 100ms;
  options.lookups = std::make_shared<NameLookups>(resolver.Lookup());
  auto dial = std::async(std::launch::async,
                         [&] { return DialWebSocket("wss://stalled.test:8443/ws", options); });
  ASSERT_EQ(dial.wait_for(kHang), std::future_status::ready);
  const auto result = dial.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "dial tcp stalled.test:8443: timed out after 100ms");
}

TEST(DialTest, ConnectsToTheAddressesTheLookupGives) {
  SilentListener listener;
  StalledResolver resolver;
  resolver.Release();
  DialOptions options;
  options.handshakeTimeout = 200ms;
  options.lookups = std::make_shared<NameLookups>(resolver.Lookup());
  const auto result =
      DialWebSocket("ws://bridge.test:" + std::to_string(listener.port()) + "/ws", options);
  ASSERT_FALSE(result);
  // The TCP connection came up; the silent peer then let the upgrade time out.
  EXPECT_EQ(result.error().message(), "websocket handshake: timed out after 200ms");
  // One call shows the dial used the resolver instead of treating the name as an address.
  EXPECT_EQ(resolver.Calls(), 1);
}

TEST(DialTest, AStopRequestEndsTheDial) {
  SilentListener listener;
  std::stop_source stop;
  DialOptions options;
  // The address is a literal and the listener never answers the upgrade, so the dial waits in the
  // handshake until the stop; the 50ms sleep lets it get there first.
  options.handshakeTimeout = kHang;
  options.stop = stop.get_token();
  auto dial = std::async(std::launch::async, [&] {
    return DialWebSocket("ws://127.0.0.1:" + std::to_string(listener.port()) + "/ws", options);
  });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(dial.wait_for(kHang), std::future_status::ready);
  const auto result = dial.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("dial canceled"), std::string::npos)
      << result.error().message();
}

// A dialer that does not return until it is stopped, as a dial whose lookup stalls would
// without its deadline.
Dialer StalledDialer(std::shared_ptr<std::promise<void>> entered) {
  // Signals entered, then waits on a private condition variable with a predicate that is never
  // true, so only a stop request on options.stop ends the wait.
  return
      [entered](std::string_view,
                const DialOptions& options) -> base::Result<std::shared_ptr<WebSocketConnection>> {
        entered->set_value();
        std::mutex mu;
        std::condition_variable_any stopped;
        std::unique_lock lock(mu);
        stopped.wait(lock, options.stop, [] { return false; });
        return base::Error("dial canceled");
      };
}

TEST_F(ClientTest, WritesAndStateAreAnsweredWhileADialLasts) {
  reader->AddLinkedClient(recorder);
  linked = true;
  auto entered = std::make_shared<std::promise<void>>();
  auto dialing = entered->get_future();
  config::ConnectorConfig config = VoclySettings("wss://stalled.test/ws");
  client = NewClientWithTiming(service, config, reader, "Link", false, FastTiming(),
                               StalledDialer(entered));
  // Waiting until the dialer is entered makes the calls below run while the dial is blocked.
  ASSERT_EQ(dialing.wait_for(kHang), std::future_status::ready);

  // Run on other threads so that a call blocked behind the dial shows up as a timeout instead of a
  // hang.
  auto write = std::async(std::launch::async, [&] { return client->WritePacket(Tone(), false); });
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready) << "WritePacket waits for the dial";
  EXPECT_EQ(write.get().message(), "Not connected");
  auto status = std::async(std::launch::async, [&] { return client->StatusSnapshot(); });
  ASSERT_EQ(status.wait_for(kHang), std::future_status::ready) << "the status waits for the dial";
  EXPECT_EQ(status.get().GetLastError().Code, 3001);

  // Stopping cancels the dial.
  auto stopped = std::async(std::launch::async, [&] { client->Stop({}); });
  // StalledDialer returns only once options.stop is requested, so Stop finishing within kHang
  // shows the dial was ended.
  ASSERT_EQ(stopped.wait_for(kHang), std::future_status::ready);
}

}  // namespace
}  // namespace bridge::vocly::testing
