/*
 * Turns boost::json values into text and text into values. WriteJson walks a value recursively
 * through appendValue, which sends strings through appendString and numbers through NumberText.
 * appendString and cleanForParsing share utf8Sequence, so a byte the writer replaces with U+FFFD
 * is the same byte the reader replaces. ParseJson parses the text of a CleanText and, on failure,
 * maps the parser's offset back to the caller's bytes with OriginalOffset.
 */
#include "config/json_text.h"

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace config {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(unit >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at text[i] and its code point; 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8Sequence(std::string_view text, std::size_t i, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  // Lead bytes C0 and C1 are rejected here because they could only start overlong two-byte forms.
  // Longer overlong forms are caught by min below: E0 80 80 builds 0, which is under 0x800.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text is invalid; this check also keeps the loop from reading
  // past the end.
  if (i + length > text.size())
    return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // An F4 lead can still build values up to 0x13FFFF, so the upper bound is checked after the code
  // point is assembled.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = utf8Sequence(text, i, codePoint);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
    } else if (codePoint == 0x2028 || codePoint == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      appendUnicodeEscape(out, codePoint);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

// to_chars without a precision gives the shortest digits that read back as the same double; only
// the notation is chosen here. Zero stays fixed and gives 0. The values 0.000001 and 12.9 stay
// fixed, while 5e-7 and 1e21 switch to scientific.
std::string doubleText(double value) {
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(value);
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto format = scientific ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  std::string text(buffer.data(), result.ptr);
  // A negative exponent loses its leading zero: 1e-07 reads 1e-7.
  const std::size_t e = text.find("e-0");
  // The e + 3 < size test makes sure a digit follows the zero; erasing the 0 at e + 2 turns 1e-07
  // into 1e-7.
  if (e != std::string::npos && e + 3 < text.size())
    text.erase(e + 2, 1);
  return text;
}

void appendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth), '\t');
}

// Nested values go one tab deeper. The closing bracket returns to depth on a new line only when
// the container has elements, so empty containers read [] and {}.
void appendValue(std::string& out, const boost::json::value& value, JsonStyle style, int depth) {
  const bool indent = style == JsonStyle::kIndented;
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += NumberText(value);
      break;
    case boost::json::kind::string:
      appendString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      bool first = true;
      for (const auto& element : array) {
        if (!first)
          out += ',';
        first = false;
        if (indent)
          appendNewline(out, depth + 1);
        appendValue(out, element, style, depth + 1);
      }
      if (indent && !array.empty())
        appendNewline(out, depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      out += '{';
      bool first = true;
      for (const auto& member : object) {
        if (!first)
          out += ',';
        first = false;
        if (indent)
          appendNewline(out, depth + 1);
        appendString(out, member.key());
        out += indent ? ": " : ":";
        appendValue(out, member.value(), style, depth + 1);
      }
      if (indent && !object.empty())
        appendNewline(out, depth);
      out += '}';
      break;
    }
  }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Text made ready for the parser: without a leading byte-order mark, and with every byte that
// is not part of valid UTF-8 replaced by U+FFFD, as the writer does.
struct CleanText {
  std::string_view view;  // the text after the byte-order mark
  // Bytes dropped from the front of the caller's text: the mark's length, or 0.
  std::size_t skipped = 0;
  std::string text;  // view with the replacements, when there were any
  // Where each replacement starts in text, and the byte it stands for in view.
  std::vector<std::pair<std::size_t, std::size_t>> replacements;

  // Without replacements this is a view into the caller's text, which must outlive the CleanText.
  std::string_view Parsed() const { return replacements.empty() ? view : std::string_view(text); }

  // The offset in the caller's text of an offset in the parsed text.
  std::size_t OriginalOffset(std::size_t offset) const {
    // Each replacement puts three bytes where there was one, so offsets after it shift back. For a
    // view of a, one invalid byte, then b, the parsed text is a, three replacement bytes, b, with
    // the pair (1, 1). Offset 4 (the b) maps to 1 + 1 + (4 - 1 - 3) = 2, and offsets 1 to 3 all
    // map to 1. The pairs are in increasing order, so the loop stops at the first one past offset.
    std::size_t original = offset;
    for (const auto& [at, from] : replacements) {
      if (offset < at)
        break;
      original =
          offset < at + kReplacement.size() ? from : from + 1 + (offset - at - kReplacement.size());
    }
    return skipped + original;
  }
};

// clean.text is filled only once an invalid byte turns up. The bytes since copied are flushed
// before each replacement, and the tail is flushed after the loop, so valid input is never copied.
CleanText cleanForParsing(std::string_view text) {
  CleanText clean;
  if (text.starts_with(kByteOrderMark)) {
    clean.skipped = kByteOrderMark.size();
    text.remove_prefix(kByteOrderMark.size());
  }
  clean.view = text;
  std::size_t i = 0;
  std::size_t copied = 0;  // bytes of text already in clean.text
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t codePoint = 0;
    if (const std::size_t length = utf8Sequence(text, i, codePoint); length != 0) {
      i += length;
      continue;
    }
    clean.text.append(text.substr(copied, i - copied));
    clean.replacements.emplace_back(clean.text.size(), i);
    clean.text.append(kReplacement);
    // copied moves past the replaced byte, so that byte never enters clean.text.
    copied = ++i;
  }
  if (!clean.replacements.empty())
    clean.text.append(text.substr(copied));
  return clean;
}

}  // namespace

std::string WriteJson(const boost::json::value& value, JsonStyle style) {
  std::string out;
  appendValue(out, value, style, 0);
  return out;
}

std::string NumberText(const boost::json::value& number) {
  if (number.is_int64())
    return std::to_string(number.get_int64());
  if (number.is_uint64())
    return std::to_string(number.get_uint64());
  return doubleText(number.as_double());
}

// write returns the bytes it consumed, which on a syntax error is where parsing stopped. finish
// then catches input that ended inside a value, such as an unclosed [; in that case used is the
// whole input.
base::Result<boost::json::value> ParseJson(std::string_view text) {
  const CleanText clean = cleanForParsing(text);
  const std::string_view input = clean.Parsed();
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(input.data(), input.size(), ec);
  if (!ec)
    parser.finish(ec);
  if (ec) {
    return base::Errorf("invalid JSON at offset {}: {}", clean.OriginalOffset(used), ec.message());
  }
  return parser.release();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold; bytes of multibyte UTF-8 sequences must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

}  // namespace config
