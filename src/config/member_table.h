#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// Member tables: each configuration record declares, once, its JSON members in the order they
// are written. The decoder, the encoder and the overlay routine all walk these tables.
//
// A record R makes its table known by an overload found through argument-dependent lookup:
//   const auto& Members(const R*) { static const auto table = std::tuple{...}; return table; }
namespace config {

// When a member is written.
enum class Written {
  kAlways,       // also when empty, zero or false
  kWhenSet,      // left out when empty, zero or false
  kWhenPresent,  // optional value: left out only when absent
};

template <typename Record, typename Field>
struct Member {
  std::string_view name;
  Field Record::*field;
  Written written;

  Field& of(Record& record) const { return record.*field; }
  const Field& of(const Record& record) const { return record.*field; }
};

// Declares a member of Record; the field may belong to a base of Record.
template <typename Record, typename Field, typename Owner>
requires std::is_base_of_v<Owner, Record>
constexpr Member<Record, Field> MakeMember(std::string_view name, Field Owner::*field,
                                           Written written) {
  return {name, static_cast<Field Record::*>(field), written};
}

template <typename T>
concept HasMembers = requires {
  Members(static_cast<const T*>(nullptr));
};

template <typename Record>
const auto& MembersOf() {
  return Members(static_cast<const Record*>(nullptr));
}

// Calls fn(member) for every member of Record, in table order.
template <typename Record, typename Fn>
void ForEachMember(Fn&& fn) {
  std::apply([&](const auto&... member) { (fn(member), ...); }, MembersOf<Record>());
}

// Calls fn(member) for the first member of Record whose name satisfies match; false when none
// does.
template <typename Record, typename Match, typename Fn>
bool VisitFirstMember(Match&& match, Fn&& fn) {
  return std::apply(
      [&](const auto&... member) {
        return ((match(member.name) ? (fn(member), true) : false) || ...);
      },
      MembersOf<Record>());
}

}  // namespace config
