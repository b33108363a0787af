#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace report {

struct HttpsAnswer {
  int status = 0;
  std::string statusText;  // code and reason phrase, e.g. "500 Internal Server Error"
  std::string body;
};

// Posts body to an https:// URL, verifying the server's certificate and host name against
// the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured). The whole exchange
// is bounded by timeout; a cancel request ends it early with "request cancelled".
base::Result<HttpsAnswer> HttpsPost(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body, std::chrono::milliseconds timeout,
                                    std::stop_token cancel = {});

}  // namespace report
