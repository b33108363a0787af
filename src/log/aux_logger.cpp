/*
 * Writes one key=value line per call to standard error. A single mutex guards the settings and is
 * held while the entry is formatted and written, so concurrent entries from this logger do not
 * interleave. ConfigureAuxLogger may be called at any time and affects only the entries written
 * after it. Values that need it are quoted and escaped by fieldValue.
 */
#include "log/aux_logger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "log/log_time.h"

namespace logging {
namespace {

struct AuxSettings {
  std::mutex mu;
  bool extendedFields = false;
  std::string app;
  std::string env;
};

AuxSettings& settings() {
  static AuxSettings instance;
  return instance;
}

// Any value not listed, including kInfo, is shown as "info".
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

// A value stands bare unless it is empty or holds a blank, a quote, '=' or a control character.
std::string fieldValue(std::string_view value) {
  // Backslash also forces quoting. Empty text is quoted as "", "a b" becomes "a b" in quotes, and
  // bytes of 0x80 and above never force quotes.
  bool quote = value.empty();
  for (const char c : value) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '"' || c == '=' || c == '\\')
      quote = true;
  }
  if (!quote)
    return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') {
      // Other control characters would drive the terminal that shows standard error.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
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
  // Holding the lock through fwrite keeps the settings steady for this entry and writes the lines
  // one after another.
  const std::lock_guard lock(s.mu);
  std::string entry =
      fmt::format("time={} level={} msg={}", AuxLoggerTime(std::chrono::system_clock::now()),
                  levelName(level), fieldValue(message));
  if (s.extendedFields) {
    entry += fmt::format(" app={} env={}", fieldValue(s.app), fieldValue(s.env));
  }
  entry += '\n';
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logging
