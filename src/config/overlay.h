#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "config/member_table.h"

// The overlay routine: copies the scalar members of an overlay object (an environment or
// runtime file) onto a record, walking the record's member table.
//
// Names match exactly (letter case matters). Only plain and 32- or 64-bit integers, booleans,
// texts and nested records take part: a number is truncated toward zero for an integer member,
// a nested object is applied to a nested record. A value of the wrong kind, a number that does
// not fit, and members of every other kind (lists, optional values, 8- and 16-bit and unsigned
// integers) are left unchanged.
namespace config {

template <typename Field>
constexpr bool kIsOverlayInteger =
    std::is_same_v<Field, int> || std::is_same_v<Field, std::int32_t> ||
    std::is_same_v<Field, std::int64_t>;

// A JSON number truncated toward zero, when the result fits Int.
template <typename Int>
std::optional<Int> TruncatedInteger(const boost::json::value& value) {
  if (value.is_int64()) {
    if (std::in_range<Int>(value.get_int64()))
      return static_cast<Int>(value.get_int64());
  } else if (value.is_uint64()) {
    if (std::in_range<Int>(value.get_uint64()))
      return static_cast<Int>(value.get_uint64());
  } else if (value.is_double()) {
    const double whole = std::trunc(value.get_double());
    // For a signed type, -min is a power of two and exact as a double.
    constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
    if (whole >= kLow && whole < -kLow)
      return static_cast<Int>(whole);
  }
  return std::nullopt;
}

template <HasMembers Record>
void Apply(Record& target, const boost::json::object& overlay);

template <typename Field>
void ApplyValue(const boost::json::value& value, Field& field) {
  if constexpr (kIsOverlayInteger<Field>) {
    if (auto number = TruncatedInteger<Field>(value))
      field = *number;
  } else if constexpr (std::is_same_v<Field, bool>) {
    if (value.is_bool())
      field = value.get_bool();
  } else if constexpr (std::is_same_v<Field, std::string>) {
    if (value.is_string())
      field.assign(value.get_string().data(), value.get_string().size());
  } else if constexpr (HasMembers<Field>) {
    if (value.is_object())
      Apply(field, value.get_object());
  }
}

template <HasMembers Record>
void Apply(Record& target, const boost::json::object& overlay) {
  ForEachMember<Record>([&](const auto& member) {
    if (const boost::json::value* value = overlay.if_contains(member.name)) {
      ApplyValue(*value, member.of(target));
    }
  });
}

}  // namespace config
