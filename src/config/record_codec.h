#pragma once

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/json_text.h"
#include "config/member_table.h"

// The generic decoder and encoder of records that declare a member table (member_table.h).
//
// Decoding matches JSON member names to the table without regard to letter case (an exact match
// wins), ignores unknown names, and treats a value that does not fit its member (wrong kind, a
// fraction or an out-of-range number for an integer) as a soft error: the member keeps its value,
// decoding goes on, and the first soft error is the result. A record type may take over the
// decoding of its list elements with an ADL function `base::Error DecodeCustom(const
// boost::json::value&, T&)`; an error it returns is hard: it ends the whole decoding at once,
// keeping everything decoded so far, the failing element included.
namespace config {

template <typename T>
struct IsRecordList : std::false_type {};
template <typename T>
struct IsRecordList<std::optional<std::vector<T>>> : std::true_type {
  using Element = T;
};

template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// An optional boolean or integer: absent (written as null, or left out when present-only) or a
// value, so that a zero or false that was given stays apart from one that was not.
template <typename T>
struct IsOptionalScalar : std::false_type {};
template <>
struct IsOptionalScalar<std::optional<bool>> : std::true_type {};
template <>
struct IsOptionalScalar<std::optional<std::int64_t>> : std::true_type {};

template <typename Field>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<Field, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<Field, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<Field, std::optional<bool>>) {
    return "optional boolean";
  } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
    return "64-bit integer";
  } else if constexpr (std::is_same_v<Field, std::int8_t>) {
    return "signed 8-bit integer";
  } else if constexpr (std::is_same_v<Field, std::uint16_t>) {
    return "unsigned 16-bit integer";
  } else if constexpr (std::is_same_v<Field, std::int64_t>) {
    return "64-bit integer";
  } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
    return "unsigned 64-bit integer";
  } else if constexpr (kIsInteger<Field>) {
    return "integer";
  } else if constexpr (IsRecordList<Field>::value) {
    return "list";
  } else {
    return "object";
  }
}

class DecodeState {
 public:
  template <typename Field>
  void MismatchAt(const boost::json::value& value, const std::string& path) {
    if (first_)
      return;
    const std::string target = path.empty() ? "the document" : fmt::format("member \"{}\"", path);
    first_ =
        base::Errorf("cannot decode {} into {} ({})", describe(value), target, TypeName<Field>());
  }
  const base::Error& First() const { return first_; }

 private:
  static std::string describe(const boost::json::value& value) {
    switch (value.kind()) {
      case boost::json::kind::bool_:
        return "a boolean";
      case boost::json::kind::string:
        return "a text";
      case boost::json::kind::array:
        return "a list";
      case boost::json::kind::object:
        return "an object";
      case boost::json::kind::null:
        return "null";
      default:
        return "number " + NumberText(value);
    }
  }

  base::Error first_;
};

inline std::string MemberPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// The integer held by a JSON number when it is whole and fits Int.
template <typename Int>
std::optional<Int> ExactInteger(const boost::json::value& value) {
  if (value.is_int64() && std::in_range<Int>(value.get_int64())) {
    return static_cast<Int>(value.get_int64());
  }
  if (value.is_uint64() && std::in_range<Int>(value.get_uint64())) {
    return static_cast<Int>(value.get_uint64());
  }
  return std::nullopt;
}

template <HasMembers Record>
base::Error DecodeRecord(const boost::json::object& object, Record& record, DecodeState& state,
                         const std::string& path);

template <typename Field>
base::Error DecodeValue(const boost::json::value& value, Field& field, DecodeState& state,
                        const std::string& path);

template <typename Element>
base::Error DecodeElement(const boost::json::value& value, Element& element, DecodeState& state,
                          const std::string& path) {
  if constexpr (requires { DecodeCustom(value, element); }) {
    return DecodeCustom(value, element);
  } else {
    return DecodeValue(value, element, state, path);
  }
}

template <typename Field>
base::Error DecodeValue(const boost::json::value& value, Field& field, DecodeState& state,
                        const std::string& path) {
  if constexpr (IsRecordList<Field>::value) {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    if (!value.is_array()) {
      state.MismatchAt<Field>(value, path);
      return {};
    }
    auto& list = field.emplace();
    const auto& array = value.get_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      list.emplace_back();
      const std::string elementPath = fmt::format("{}[{}]", path, i);
      if (base::Error hard = DecodeElement(array[i], list.back(), state, elementPath))
        return hard;
    }
  } else if constexpr (IsOptionalScalar<Field>::value) {
    using Value = typename Field::value_type;
    if (value.is_null()) {
      field.reset();
    } else if constexpr (std::is_same_v<Value, bool>) {
      if (value.is_bool()) {
        field = value.get_bool();
      } else {
        state.MismatchAt<Field>(value, path);
      }
    } else if (auto number = ExactInteger<Value>(value)) {
      field = *number;
    } else {
      state.MismatchAt<Field>(value, path);
    }
  } else if constexpr (HasMembers<Field>) {
    if (value.is_object())
      return DecodeRecord(value.get_object(), field, state, path);
    if (!value.is_null())
      state.MismatchAt<Field>(value, path);
  } else if constexpr (std::is_same_v<Field, bool>) {
    if (value.is_bool()) {
      field = value.get_bool();
    } else if (!value.is_null()) {
      state.MismatchAt<Field>(value, path);
    }
  } else if constexpr (std::is_same_v<Field, std::string>) {
    if (value.is_string()) {
      field.assign(value.get_string().data(), value.get_string().size());
    } else if (!value.is_null()) {
      state.MismatchAt<Field>(value, path);
    }
  } else {
    static_assert(kIsInteger<Field>, "member of a kind the codec does not know");
    if (auto number = ExactInteger<Field>(value)) {
      field = *number;
    } else if (!value.is_null()) {
      state.MismatchAt<Field>(value, path);
    }
  }
  return {};
}

template <HasMembers Record>
base::Error DecodeRecord(const boost::json::object& object, Record& record, DecodeState& state,
                         const std::string& path) {
  for (const auto& entry : object) {
    const std::string_view key = entry.key();
    base::Error hard;
    auto decode = [&](const auto& member) {
      hard = DecodeValue(entry.value(), member.of(record), state, MemberPath(path, member.name));
    };
    const bool exact =
        VisitFirstMember<Record>([&](std::string_view n) { return n == key; }, decode);
    if (!exact)
      VisitFirstMember<Record>([&](std::string_view n) { return EqualFold(n, key); }, decode);
    if (hard)
      return hard;
  }
  return {};
}

// Decodes a whole JSON value into record: a hard error if one ended the decoding, otherwise
// the first soft error, otherwise success.
template <HasMembers Record>
base::Error DecodeDocument(const boost::json::value& value, Record& record) {
  DecodeState state;
  if (base::Error hard = DecodeValue(value, record, state, ""))
    return hard;
  return state.First();
}

template <typename Field>
bool IsEmptyValue(const Field& field) {
  if constexpr (IsRecordList<Field>::value) {
    return !field || field->empty();
  } else if constexpr (IsOptionalScalar<Field>::value) {
    return !field || *field == typename Field::value_type{};
  } else if constexpr (HasMembers<Field>) {
    return false;
  } else if constexpr (std::is_same_v<Field, std::string>) {
    return field.empty();
  } else {
    return field == Field{};
  }
}

template <HasMembers Record>
boost::json::object EncodeRecord(const Record& record);

template <typename Field>
boost::json::value EncodeValue(const Field& field) {
  if constexpr (IsRecordList<Field>::value) {
    if (!field)
      return nullptr;
    boost::json::array array;
    array.reserve(field->size());
    for (const auto& element : *field)
      array.push_back(EncodeValue(element));
    return array;
  } else if constexpr (IsOptionalScalar<Field>::value) {
    if (!field)
      return nullptr;
    return EncodeValue(*field);
  } else if constexpr (HasMembers<Field>) {
    return EncodeRecord(field);
  } else if constexpr (std::is_same_v<Field, bool>) {
    return field;
  } else if constexpr (std::is_same_v<Field, std::string>) {
    return boost::json::string(field);
  } else if constexpr (std::is_signed_v<Field>) {
    return static_cast<std::int64_t>(field);
  } else {
    return static_cast<std::uint64_t>(field);
  }
}

// The record as a JSON object, members in table order, each written as its table says.
template <HasMembers Record>
boost::json::object EncodeRecord(const Record& record) {
  boost::json::object object;
  ForEachMember<Record>([&](const auto& member) {
    const auto& field = member.of(record);
    if (member.written == Written::kWhenSet && IsEmptyValue(field))
      return;
    if constexpr (IsOptionalScalar<std::decay_t<decltype(field)>>::value) {
      if (member.written == Written::kWhenPresent && !field)
        return;
    }
    object.emplace(member.name, EncodeValue(field));
  });
  return object;
}

}  // namespace config
