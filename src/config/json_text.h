#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

// JSON text in and out. Written text escapes <, > and & (as \u003c, \u003e, \u0026) so that a
// value can be embedded in an HTML page unchanged; invalid UTF-8 becomes U+FFFD, in written and
// in read text alike.
namespace config {

enum class JsonStyle {
  kCompact,   // no white space at all
  kIndented,  // one tab per nesting level, a space after each colon, no final line end
};

// The value as JSON text; object members keep their order.
std::string WriteJson(const boost::json::value& value, JsonStyle style);

// A number in its shortest form that reads back the same: 12, 12.9, 1e-7, 1e+21.
std::string NumberText(const boost::json::value& number);

// Parses one JSON value (surrounding white space allowed). A leading UTF-8 byte-order mark is
// skipped, and each byte that is not part of valid UTF-8 reads as U+FFFD. The error names the
// offset in text at which it stopped being JSON.
base::Result<boost::json::value> ParseJson(std::string_view text);

// True when the names are equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace config
