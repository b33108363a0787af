#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "management/rest_http.h"

namespace management {

struct HttpListenerTiming {
  // Longest wait for a whole request, and for a whole answer to be sent.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
};

// A plain-HTTP/1.1 listener. Every connection is served by a task of its own, one request
// at a time; the handler runs on that task.
class HttpListener {
 public:
  using Handler = std::function<void(ResponseWriter&, const HttpRequest&)>;

  using Timing = HttpListenerTiming;

  HttpListener(Handler handler, Timing timing);
  // Closes everything and waits for the connection tasks.
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Opens the listening socket. address is "host:port"; an empty host means every interface.
  base::Error Listen(const std::string& address);
  // Accepts connections until Shutdown or Close; returns once the listener is closed.
  void Serve();
  // Stops accepting, closes idle connections, and waits until no request is being handled or
  // the grace period has passed. False when requests were still being handled.
  bool Shutdown(std::chrono::milliseconds grace);
  // Closes the listener and every connection at once.
  void Close();
  // The bound port (after Listen), for callers that asked for port 0.
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace management
