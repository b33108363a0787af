#include "log/log_writer.h"

#include <utility>

#include "log/log_output.h"
#include "log/log_time.h"

namespace logging {

std::string FormatLogLine(std::string_view category, std::string_view entry, bool addCarriageReturn,
                          std::chrono::system_clock::time_point when) {
  constexpr std::string_view kErrorMarker = "[e]";
  std::string_view marker = "[i]";
  if (entry.substr(0, kErrorMarker.size()) == kErrorMarker) {
    marker = kErrorMarker;
    entry.remove_prefix(kErrorMarker.size());
  }
  std::string line;
  line.reserve(entry.size() + category.size() + 32);
  line.append(marker).append(" ").append(LogLineTime(when));
  line.append(" (").append(category).append(") ");
  if (!addCarriageReturn) {
    line.append(entry);
    return line;
  }
  for (std::size_t start = 0; start < entry.size();) {
    const std::size_t feed = entry.find('\n', start);
    if (feed == std::string_view::npos) {
      line.append(entry.substr(start));
      break;
    }
    line.append(entry.substr(start, feed - start)).append("\r\n");
    start = feed + 1;
  }
  return line;
}

LogWriter::LogWriter(std::string category, LogOutput& output, bool addCarriageReturn)
    : category_(std::move(category)), output_(output), addCarriageReturn_(addCarriageReturn) {}

base::Result<std::size_t> LogWriter::Write(std::string_view entry) {
  return output_.Write(
      FormatLogLine(category_, entry, addCarriageReturn_, std::chrono::system_clock::now()));
}

}  // namespace logging
