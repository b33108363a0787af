#pragma once

#include <string>
#include <string_view>

namespace app {

// The first line of every crash report starts with this text.
inline constexpr std::string_view kCrashReportMarker = "fatal error: ";

// Makes a fatal fault (bad memory access, abort, uncaught exception, ...) write a crash report
// to standard error before the process dies of it: the marker line and a stack trace. The
// crash supervisor recognises the report by its first line.
void InstallCrashReporter();

// Splits a child's error stream into what is passed on and the crash report: everything
// from the first line that starts with the marker to the end of the stream is the report.
class CrashReportScanner {
 public:
  // Takes the next bytes of the stream; returns the complete lines to pass on.
  std::string Feed(std::string_view bytes);
  // At the end of the stream: the unfinished last line, if it is to be passed on.
  std::string Finish();

  bool ReportSeen() const { return reportSeen_; }
  const std::string& Report() const { return report_; }

 private:
  std::string pending_;
  std::string report_;
  bool reportSeen_ = false;
};

}  // namespace app
