#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "management/rest_http.h"

namespace management {

struct HttpListenerTiming {
  // A connection must deliver the header of its next request within this time after it opened
  // or after its previous answer; idle connections are closed then.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // Longest wait for a request's body once its header has arrived, and for a whole answer.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
};

struct HttpListenerLimits {
  // Connections served at once. A further one takes the place of the connection that has
  // been idle longest (waiting for a request, or answered), or is closed when every connection
  // has a request in progress.
  std::size_t maxConnections = 64;
  // Largest request body: enough for any configuration or legacy file the routes take.
  std::uint64_t maxBody = 16 * 1024 * 1024;
  // All request bodies in flight together; a request beyond it is answered 503.
  std::uint64_t bodyBudget = 64 * 1024 * 1024;
};

// A plain-HTTP/1.1 listener. One thread drives every connection asynchronously; each request
// whose body has arrived runs the handler on a task of its own, so a slow operation delays
// nobody else. Closing the listener never waits for a handler: the connections close, the
// handlers' cancel tokens are requested, and the tasks are joined when the listener goes.
class HttpListener {
 public:
  using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

  using Timing = HttpListenerTiming;
  using Limits = HttpListenerLimits;

  HttpListener(Handler handler, Timing timing, Limits limits = Limits());
  // Closes everything and joins the request tasks. Serve must have returned.
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Opens the listening socket. address is "host:port"; an empty host means every interface.
  base::Error Listen(const std::string& address);
  // Serves until Shutdown or Close; returns once every connection is closed.
  void Serve();
  // Stops accepting and closes connections between requests, and keeps doing so until no
  // request is in progress (answered requests whose handler still runs do not count) or the
  // grace period has passed. False when requests were still in progress.
  bool Shutdown(std::chrono::milliseconds grace);
  // Closes the listener and every connection at once and cancels the running requests.
  void Close();
  // The bound port (after Listen), for callers that asked for port 0.
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace management
