#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request and response of the management server's operations, free of the HTTP library.
namespace management {

struct HttpRequest {
  std::string method;
  // The decoded path ("/links/L/connectors/C") and the raw query string without "?".
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "host:port" of the peer, IPv6 hosts in brackets; IPv4 peers of a dual-stack listener
  // appear in their IPv4 form.
  std::string remoteAddr;
  // Requested once the server abandons the request (it is closing): long work should end.
  std::stop_token cancel;

  // The first value of a header (case-insensitive name), or empty.
  std::string Header(std::string_view name) const;
};

// Collects one answer. Headers count until the answer is sent: at Flush or when the operation
// returns, whichever comes first. Writes after a Flush are dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every value of the header.
  virtual void SetHeader(std::string name, std::string value) = 0;
  virtual void AddHeader(std::string name, std::string value) = 0;
  // The status code (200 unless set); only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Sends the answer now.
  virtual void Flush() = 0;
};

// A plain-text answer: the status, "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the message and a line feed.
void HttpError(ResponseWriter& w, std::string_view message, int status);

}  // namespace management
