/*
 * Reads the product version from a JSON description of the executable's version resources. It
 * follows the path RT_VERSION, #1, 0000, info, 0409 to the ProductVersion string. Any missing
 * step, non-object or non-string value gives an empty string.
 */
#include "app/product_version.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace app {

namespace {

// Follows the member names through nested objects.
base::Result<const boost::json::object*> getDescendant(const boost::json::object& root,
                                                       const std::vector<std::string>& names) {
  const boost::json::object* current = &root;
  for (const auto& name : names) {
    const auto* member = current->if_contains(name);
    // A missing name or a non-object member fails the whole path.
    if (member == nullptr || !member->is_object())
      return base::Error("key not found");
    current = &member->as_object();
  }
  return current;
}

}  // namespace

std::string productVersionFrom(std::string_view description) {
  boost::system::error_code ec;
  auto document = boost::json::parse(description, ec);
  if (ec || !document.is_object())
    return {};
  auto table = getDescendant(document.as_object(), {"RT_VERSION", "#1", "0000", "info", "0409"});
  if (!table)
    return {};
  const auto* value = (*table)->if_contains("ProductVersion");
  if (value == nullptr || !value->is_string())
    return {};
  std::string version(value->as_string());
  // A four-part file version reports only its first three parts.
  if (std::count(version.begin(), version.end(), '.') == 3)
    version.resize(version.rfind('.'));
  return version;
}

std::string readProductVersion() {
  auto description =
      management::EmbeddedFileTree(VersionDescriptionFiles()).ReadFile("versioninfo.json");
  // An unreadable embedded file also gives an empty version.
  return description ? productVersionFrom(*description) : std::string();
}

}  // namespace app
