#include "log/logs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/log_escape.h"
#include "log/log_output.h"
#include "log/log_time.h"
#include "log/log_writer.h"

namespace logging {
namespace {

// Standard error with the local date and time in front of every line.
class StdErrSink final : public LogSink {
 public:
  void WriteEntry(std::string_view entry) override {
    std::string line = StdLoggerTime(std::chrono::system_clock::now());
    line.push_back(' ');
    AppendLogEntry(line, entry, false);
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

bool IsWindows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

void Logger::emit(std::string entry) const {
  if (entry.empty() || entry.back() != '\n')
    entry.push_back('\n');
  sink_->WriteEntry(entry);
}

void Logger::emitAndExit(std::string entry) const {
  emit(std::move(entry));
  // Other tasks may still be running: end at once, without running static destructors.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger NewLogger(std::string category) {
  return Logger(std::make_shared<LogWriter>(std::move(category), LogOutput::Process()));
}

Logger& StdLogger() {
  static Logger logger(std::make_shared<StdErrSink>());
  return logger;
}

void LoggerUpdate(const std::optional<LogSettings>& settings) {
  LogOutput::Process().Update(settings);
}

void LoggerClose() {
  LogOutput::Process().Close();
}

std::string CurrentLogPath() {
  return LogOutput::Process().Path();
}

}  // namespace logging
