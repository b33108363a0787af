#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/logs.h"

namespace logging {

class LogOutput;

// The whole line written for one entry: "[i] Oct 27 14:03:09.123 (Bridge) text". An entry
// starting with "[e]" gets the "[e]" marker and loses those three characters. Category and
// entry are escaped (log_escape.h): a line feed inside the entry starts a continuation line
// indented by a tab; with addCarriageReturn every line end is CR LF.
std::string FormatLogLine(std::string_view category, std::string_view entry, bool addCarriageReturn,
                          std::chrono::system_clock::time_point when);

// The writer behind every categorised logger: formats each entry and hands it to the log
// output in one write.
class LogWriter final : public LogSink {
 public:
  LogWriter(std::string category, LogOutput& output, bool addCarriageReturn = IsWindows());

  base::Result<std::size_t> Write(std::string_view entry);
  // Write errors lose the line and nothing else.
  void WriteEntry(std::string_view entry) override { (void)Write(entry); }

  const std::string& Category() const { return category_; }

 private:
  const std::string category_;
  LogOutput& output_;
  const bool addCarriageReturn_;
};

}  // namespace logging
