/*
 * Builds each log line from an optional error marker, a timestamp, the escaped category and the
 * escaped entry; LogWriter hands one such line per entry to the shared log output in a single
 * write.
 */
#include "log/log_writer.h"

#include <utility>

#include "log/log_escape.h"
#include "log/log_output.h"
#include "log/log_time.h"

namespace logging {

std::string FormatLogLine(std::string_view category, std::string_view entry, bool addCarriageReturn,
                          std::chrono::system_clock::time_point when) {
  std::string_view marker = "[i]";
  // An entry shorter than the marker is compared whole, so "[e" stays an info line; only the exact
  // three-character prefix switches the marker.
  if (entry.substr(0, kErrorMarker.size()) == kErrorMarker) {
    marker = kErrorMarker;
    entry.remove_prefix(kErrorMarker.size());
  }
  std::string line;
  line.reserve(entry.size() + category.size() + 32);
  line.append(marker).append(" ").append(LogLineTime(when)).append(" (");
  AppendEscaped(line, category);
  line.append(") ");
  AppendLogEntry(line, entry, addCarriageReturn);
  return line;
}

LogWriter::LogWriter(std::string category, LogOutput& output, bool addCarriageReturn)
    : category_(std::move(category)), output_(output), addCarriageReturn_(addCarriageReturn) {}

base::Result<std::size_t> LogWriter::Write(std::string_view entry) {
  return output_.Write(
      FormatLogLine(category_, entry, addCarriageReturn_, std::chrono::system_clock::now()));
}

}  // namespace logging
