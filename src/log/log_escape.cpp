/*
 * Escapes untrusted text byte by byte so that log lines hold only printable ASCII, valid UTF-8
 * other than the C1 controls, and escape sequences. AppendEscaped copies runs of plain bytes in
 * one append and flushes each run before it writes an escape. utf8SequenceLength decides whether a
 * byte of 0x80 or above starts a valid sequence. AppendLogEntry splits an entry at line feeds,
 * escapes each piece, and writes its own line ends.
 */
#include "log/log_escape.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace logging {
namespace {

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text) {
  // The caller guarantees text is not empty; only the second byte has the narrowed range. For
  // example, E0 80 80 is refused as overlong and ED A0 80 as a surrogate.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // overlong
    if (lead == 0xED)
      high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;  // overlong
    if (lead == 0xF4)
      high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off at the end gives 0, so its bytes are escaped one by one.
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
      return 0;
  }
  return length;
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  // The bytes from plainFrom up to i are not yet copied; each escape flushes them first.
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  const auto flushPlain = [&] { out.append(text.substr(plainFrom, i - plainFrom)); };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flushPlain();
      appendControl(out, c);
      plainFrom = ++i;
      continue;
    }
    // On an invalid sequence only the lead byte is escaped and the next bytes are examined again:
    // "\xE2(" becomes \xe2 followed by "(".
    const std::size_t length = utf8SequenceLength(text.substr(i));
    if (length == 0) {
      flushPlain();
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      plainFrom = ++i;
      continue;
    }
    // U+0080 to U+009F are the C1 controls; 8-bit CSI among them drives terminals.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      flushPlain();
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += length;
      plainFrom = i;
      continue;
    }
    i += length;
  }
  flushPlain();
}

void AppendLogEntry(std::string& out, std::string_view entry, bool carriageReturn) {
  const std::string_view lineEnd = carriageReturn ? "\r\n" : "\n";
  // The final line feed is taken off so that it is not escaped and is written as the line end
  // instead.
  const bool ended = !entry.empty() && entry.back() == '\n';
  if (ended)
    entry.remove_suffix(1);
  // With carriageReturn, "a\nb\n" becomes "a", CR LF, tab, "b", CR LF. An empty entry appends
  // nothing, and "\n" alone appends only the line end.
  for (std::size_t start = 0;;) {
    const std::size_t feed = entry.find('\n', start);
    AppendEscaped(out, entry.substr(start, feed == std::string_view::npos ? feed : feed - start));
    if (feed == std::string_view::npos)
      break;
    out.append(lineEnd).append("\t");
    start = feed + 1;
  }
  if (ended)
    out.append(lineEnd);
}

}  // namespace logging
