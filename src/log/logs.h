#pragma once

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "log/log_settings.h"

// Categorised line loggers. Every logger made by NewLogger writes into the one process-wide
// log output (a rotating log file, or standard output); the output is chosen on first use and
// switched by LoggerUpdate whenever the configuration is (re)loaded.
namespace logging {

// True when the program is built for Windows (log lines then end in CR LF).
bool IsWindows();

// The marker of an error line. An entry that starts with it is written as an error line with
// the marker removed from its text (whatever follows the marker, such as a blank, stays).
inline constexpr std::string_view kErrorMarker = "[e]";

// Receives whole log entries, each ending in a line feed, one call per entry.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void WriteEntry(std::string_view entry) = 0;
};

// A line logger. Every call produces exactly one entry ending in a line end.
// Copies share the same sink; a Logger is safe to use from any thread.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  // Writes text; a line end is added unless the text already ends with one.
  void Print(std::string_view text) const { emit(std::string(text)); }

  // Writes the operands, each formatted with "{}", separated by single spaces, then a line
  // end.
  template <typename... Args>
  void Println(const Args&... operands) const {
    emit(joinOperands(operands...) + '\n');
  }

  // Writes the formatted text; a line end is added unless it already ends with one.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    emit(fmt::format(format, std::forward<Args>(args)...));
  }

  // Like Println at the error level: the marker, a space and the operands, so the line's text
  // keeps the blank after the marker (" boom" for Error("boom")).
  template <typename... Args>
  void Error(const Args&... operands) const {
    emit(std::string(kErrorMarker) + ' ' + joinOperands(operands...) + '\n');
  }

  // Like Printf at the error level: the marker directly followed by the formatted text.
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    emit(std::string(kErrorMarker) + fmt::format(format, std::forward<Args>(args)...));
  }

  // Like Println, then ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... operands) const {
    emitAndExit(joinOperands(operands...) + '\n');
  }

  // Like Printf, then ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    emitAndExit(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  template <typename... Args>
  static std::string joinOperands(const Args&... operands) {
    fmt::memory_buffer out;
    [[maybe_unused]] bool first = true;
    [[maybe_unused]] auto append = [&](const auto& operand) {
      if (!first)
        out.push_back(' ');
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", operand);
    };
    (append(operands), ...);
    return fmt::to_string(out);
  }

  void emit(std::string entry) const;
  [[noreturn]] void emitAndExit(std::string entry) const;

  std::shared_ptr<LogSink> sink_;
};

// A logger whose lines carry the given category, e.g. "Bridge", "REST", "Link #0:Vocly".
// Lines look like: [i] Oct 27 14:03:09.123 (Bridge) Bridge service is running
// Error and Errorf write error lines: [e] Oct 27 14:03:09.123 (Bridge)  Link failed
Logger NewLogger(std::string category);

// The process's standard logger: standard error, each line prefixed with the local date and
// time as "2025/10/27 14:03:09 ". It never writes into the log file.
Logger& StdLogger();

// Switches the process-wide output to what the settings ask for; none means "no configuration"
// (the default log file, or standard output if that cannot be opened).
// Lines being written meanwhile go whole to either the old or the new output.
void LoggerUpdate(const std::optional<LogSettings>& settings);

// At program end: closes the current output unless it is standard output. Lines logged
// afterwards are dropped.
void LoggerClose();

// The absolute path of the current log file, or "console" when logging to standard output.
std::string CurrentLogPath();

// The last part of a log file: up to lines * 80 bytes from its end.
base::Result<std::string> TailLog(const std::string& path, int lines);

}  // namespace logging
