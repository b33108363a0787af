/*
 * Writes a crash report to standard error when a fatal signal or an uncaught exception ends the
 * process, and splits a child's error stream into passed-on text and that report.
 * InstallCrashReporter formats one line per fatal signal in advance into preparedLines, then
 * installs onFatalSignal and onTerminate. The signal handler only looks up its line, writes it and
 * a backtrace with write-based calls, and raises the signal again. CrashReportScanner keeps the
 * unfinished tail of the stream in pending_. Once a line starts with kCrashReportMarker,
 * everything from there on goes into report_ for good.
 */
#include "app/crash_report.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/fatal_signals.h"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define REZ_HAVE_BACKTRACE 1
#endif

namespace app {

namespace {

// At most this many signals get a prepared line; a signal without one gets only the stack trace.
constexpr std::size_t kMaxFatalSignals = 8;

// Report lines are prepared before any fault, so that the handler only writes.
struct PreparedLine {
  int signal;
  char text[96];
  std::size_t length;
};
std::array<PreparedLine, kMaxFatalSignals> preparedLines{};

void writeAll(const char* text, std::size_t length) {
  // write may take only part of the text, so it loops. On an error or a zero result it gives up,
  // since a handler has no other way to report.
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0)
      return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

void writeStackTrace() {
#ifdef REZ_HAVE_BACKTRACE
  void* frames[64];
  // At most 64 frames are captured.
  int count = backtrace(frames, 64);
  writeAll("\nstack trace:\n", 14);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
#endif
}

extern "C" void onFatalSignal(int signal) {
  for (const auto& line : preparedLines) {
    if (line.signal == signal) {
      writeAll(line.text, line.length);
      break;
    }
  }
  writeStackTrace();
  // The handler was reset on entry: the signal now ends the process as it would have.
  raise(signal);
}

void onTerminate() {
  static const char kPrefix[] = "fatal error: uncaught exception: ";
  writeAll(kPrefix, sizeof(kPrefix) - 1);
  const char* what = "unknown";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  writeAll(what, std::strlen(what));
  writeAll("\n", 1);
  writeStackTrace();
  signal(SIGABRT, SIG_DFL);
  // SIGABRT's default action is restored so that abort ends the process without going through a
  // handler installed for it.
  std::abort();
}

}  // namespace

void InstallCrashReporter() {
#ifdef REZ_HAVE_BACKTRACE
  // The first call loads what backtrace needs, which must not happen inside a handler.
  void* warmUp[1];
  backtrace(warmUp, 1);
#endif
  const auto signals = platform::FatalSignals();
  for (std::size_t i = 0; i < signals.size() && i < preparedLines.size(); ++i) {
    const int signal = signals[i];
    auto& line = preparedLines[i];
    line.signal = signal;
    int n =
        std::snprintf(line.text, sizeof(line.text), "%.*ssignal SIG%s: %s\n",
                      static_cast<int>(kCrashReportMarker.size()), kCrashReportMarker.data(),
                      platform::SignalAbbreviation(signal), platform::SignalDescription(signal));
    // snprintf returns the length it would have written. That length is capped at 95, so a result
    // of 120 stores 95, and length never goes past the stored text.
    line.length =
        n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(line.text) - 1) : 0;
  }
  platform::InstallFatalSignalHandler(onFatalSignal);
  std::set_terminate(onTerminate);
}

std::string CrashReportScanner::Feed(std::string_view bytes) {
  if (reportSeen_) {
    report_.append(bytes);
    return {};
  }
  pending_.append(bytes);
  std::string passOn;
  std::size_t start = 0;
  for (;;) {
    const auto end = pending_.find('\n', start);
    if (end == std::string::npos)
      break;
    // The line includes its newline, so passed-on text keeps its line ends.
    std::string_view line(pending_.data() + start, end + 1 - start);
    if (line.starts_with(kCrashReportMarker)) {
      reportSeen_ = true;
      // The report starts at the marker line and includes everything buffered after it.
      report_.assign(pending_, start);
      pending_.clear();
      return passOn;
    }
    passOn.append(line);
    start = end + 1;
  }
  // Only the unfinished tail stays pending.
  pending_.erase(0, start);
  // An unfinished line that already shows the marker starts the report as well.
  if (pending_.size() >= kCrashReportMarker.size() && pending_.starts_with(kCrashReportMarker)) {
    reportSeen_ = true;
    report_ = std::move(pending_);
    pending_.clear();
  }
  return passOn;
}

std::string CrashReportScanner::Finish() {
  if (reportSeen_)
    return {};
  // After a report the tail belongs to report_, so nothing is passed on.
  return std::exchange(pending_, std::string());
}

}  // namespace app
