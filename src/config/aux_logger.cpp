/*
 * Writes one-line key=value log entries to standard error from any thread. ConfigureAuxLogger
 * stores the settings that AuxLog reads, both under one process-wide mutex, so entries never
 * interleave and a settings change applies from the next entry on.
 */
#include "config/aux_logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace config {
namespace {

struct AuxSettings {
  std::mutex mu;
  bool extendedFields = false;
  std::string app;
  std::string env;
};

// Created on first use, so logging works before ConfigureAuxLogger has run, with extended fields
// off.
AuxSettings& settings() {
  static AuxSettings instance;
  return instance;
}

// Any value outside the three named levels also reads "info".
std::string_view levelName(AuxLevel level) {
  switch (level) {
    case AuxLevel::kWarning:
      return "warning";
    case AuxLevel::kError:
      return "error";
    case AuxLevel::kInfo:
      break;
  }
  return "info";
}

// Local date and time with milliseconds: 2025-10-27T14:03:09.123.
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

// A value stands bare unless it is empty or holds a blank, a quote, '=' or a control character.
std::string fieldValue(std::string_view value) {
  bool quote = value.empty();
  for (const char c : value) {
    // Every byte up to and including the space counts, so tabs and line breaks force quotes; a
    // backslash does too.
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == '\\')
      quote = true;
  }
  if (!quote)
    return std::string(value);
  std::string out = "\"";
  // Inside quotes a quote or backslash gets a backslash in front and a newline becomes the two
  // characters \n; every other byte is copied as it is.
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

}  // namespace

void ConfigureAuxLogger(bool extendedFields, std::string app, std::string env) {
  AuxSettings& s = settings();
  const std::lock_guard lock(s.mu);
  s.extendedFields = extendedFields;
  s.app = std::move(app);
  s.env = std::move(env);
}

void AuxLog(AuxLevel level, std::string_view message) {
  AuxSettings& s = settings();
  const std::lock_guard lock(s.mu);
  std::string entry =
      fmt::format("time={} level={} msg={}", timestamp(), levelName(level), fieldValue(message));
  if (s.extendedFields) {
    entry += fmt::format(" app={} env={}", fieldValue(s.app), fieldValue(s.env));
  }
  entry += '\n';
  // Written and flushed while the lock is still held, so each entry reaches stderr whole before
  // another starts.
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

}  // namespace config
