#pragma once

#include <map>
#include <string>
#include <string_view>

#include "management/rest_http.h"

namespace management::testing {

// Collects one answer the way the listener would send it; nothing counts after the flush.
class RecordingWriter : public ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value) override {
    if (!flushed)
      headers[name] = value;
  }
  void AddHeader(std::string name, std::string value) override {
    if (!flushed)
      headers[name] = value;
  }
  void WriteHeader(int code) override {
    if (!flushed && status == 0)
      status = code;
  }
  void Write(std::string_view data) override {
    if (!flushed)
      body.append(data);
  }
  void Flush() override { flushed = true; }

  int code() const { return status == 0 ? 200 : status; }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;
  bool flushed = false;
};

}  // namespace management::testing
