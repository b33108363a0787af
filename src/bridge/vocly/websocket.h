#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bridge::vocly {

// One received WebSocket data message.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// Takes each received message of a connection in order, then once the error that ended it.
// Returns false to pause reading until Resume.
using Receiver = std::function<bool(base::Result<WsMessage>)>;

// A client WebSocket connection. Its network I/O runs on the I/O task that every connection
// shares, which also runs the receiver, one call at a time; writes are queued from any thread and
// never wait for the peer. Close may be called from any thread at any time. Once the owner lets
// go of the connection, its receiver is no longer called.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Starts reading; called once. The receiver holds up every connection while it runs, so it
  // never waits for another task, only for locks that are held briefly.
  virtual void Receive(Receiver receiver) = 0;
  // Goes on reading after the receiver paused it.
  virtual void Resume() = 0;
  // Puts a message behind every write before it and returns without waiting for the network,
  // so that a caller holding its own lock never waits for the peer. An error once a write has
  // failed, the connection was closed or too many messages wait; a queued write that fails
  // later closes the connection, so reading ends.
  virtual base::Error Queue(WsMessage message) = 0;
  // The error of the first write that failed before Close was called; none otherwise.
  virtual base::Error WriteFailure() { return {}; }
  // Closes the network connection at once, without a closing handshake; reading ends, also
  // while paused. Idempotent.
  virtual void Close() = 0;
};

class NameLookups;  // bridge/vocly/name_lookup.h

struct DialOptions {
  // Bounds the whole dial: name resolution, TCP, proxy tunnel, TLS and the upgrade.
  std::chrono::milliseconds handshakeTimeout{2000};
  // A write that the peer does not take within this time ends the connection.
  std::chrono::milliseconds writeTimeout{10000};
  // Where host names are looked up; null means the process's runner of system lookups.
  std::shared_ptr<NameLookups> lookups;
  // A stop request ends the dial at once.
  std::stop_token stop;
};

// Opens a ws:// or wss:// connection. wss verifies the server's certificate and host name
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured). The proxy
// comes from https_proxy/HTTPS_PROXY (wss) or http_proxy/HTTP_PROXY (ws), minus
// no_proxy/NO_PROXY, through an HTTP CONNECT tunnel. No extra headers, no subprotocol.
base::Result<std::shared_ptr<WebSocketConnection>> DialWebSocket(std::string_view url,
                                                                 const DialOptions& options);

// How a client opens its connections: DialWebSocket, or an in-memory peer in benchmarks.
using Dialer = std::function<base::Result<std::shared_ptr<WebSocketConnection>>(
    std::string_view url, const DialOptions& options)>;

}  // namespace bridge::vocly
