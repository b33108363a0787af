/*
 * Formats a time point in the four stamp styles used by the loggers and by rotation. split cuts
 * the time into whole seconds and milliseconds, and localTime converts the seconds with the
 * thread-safe variant of each platform. The three local formats differ only in layout.
 * RotationTime uses the chrono calendar types on the UTC-based system clock, so it does not use
 * the local time zone.
 */
#include "log/log_time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace logging {
namespace {

using std::chrono::system_clock;

struct Split {
  std::time_t seconds;
  int millis;
};

Split split(system_clock::time_point when) {
  // floor rather than truncation keeps the milliseconds between 0 and 999 before the epoch too:
  // -0.25 s gives -1 s and 750 ms.
  const auto whole = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - whole);
  return {system_clock::to_time_t(whole), static_cast<int>(millis.count())};
}

std::tm localTime(std::time_t seconds) {
  // Zero-filled, so if the conversion fails the fields stay 0 and the month reads "Jan".
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return local;
}

// English abbreviations whatever the process locale is.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string LogLineTime(system_clock::time_point when) {
  const Split parts = split(when);
  const std::tm local = localTime(parts.seconds);
  // at() throws on a month outside 0 to 11. The day is padded with a space to two columns.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:03}", kMonths.at(local.tm_mon), local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, parts.millis);
}

std::string StdLoggerTime(system_clock::time_point when) {
  const std::tm local = localTime(split(when).seconds);
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and the +1.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string AuxLoggerTime(system_clock::time_point when) {
  const Split parts = split(when);
  const std::tm local = localTime(parts.seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     parts.millis);
}

std::string RotationTime(system_clock::time_point when) {
  using namespace std::chrono;
  // Hyphens stand in for colons in the time of day, since Windows file names cannot contain
  // colons.
  const auto day = floor<days>(when);
  const year_month_day date(day);
  // hh_mm_ss of a millisecond duration gives subseconds in milliseconds, 0 to 999.
  const hh_mm_ss time(floor<milliseconds>(when - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     time.subseconds().count());
}

}  // namespace logging
