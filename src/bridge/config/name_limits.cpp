/*
 * Limits link and connector names to kMaxNameLength characters, counting UTF-8 code points by
 * skipping continuation bytes. CapName returns the longest prefix within the limit without
 * splitting a character. CapConfigurationNames shortens stored names in place and logs each cut.
 * CheckNameLengths instead reports the first over-long name in a request body as an error.
 */
#include "bridge/config/name_limits.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "bridge/config/config_validation.h"
#include "config/json_text.h"
#include "log/logs.h"

namespace bridge::config {
namespace {

bool isContinuationByte(char c) {
  // Continuation bytes have the form 10xxxxxx; e.g. "é" is 0xC3 0xA9, and only 0xC3 starts a
  // character.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    count += isContinuationByte(c) ? 0 : 1;
  return count;
}

// The error for the object's "name" when it is a text that is too long.
base::Error checkName(const boost::json::object& object) {
  const boost::json::value* name = FindConfigMember(object, "name");
  if (name == nullptr || !name->is_string())
    return {};
  const std::string_view text = name->get_string();
  // Comparing byte sizes detects a cut; the message counts the characters of the full text.
  if (CapName(text).size() < text.size())
    return base::Errorf("a name has {} characters; at most {} are allowed", characterCount(text),
                        kMaxNameLength);
  return {};
}

}  // namespace

std::string_view CapName(std::string_view name) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (isContinuationByte(name[i]))
      continue;
    // The cut falls before the lead byte of the first character past the limit, so a multi-byte
    // character is kept or dropped whole. With a limit of 3, "abcd" would give "abc".
    if (characters == kMaxNameLength)
      return name.substr(0, i);
    ++characters;
  }
  return name;
}

void CapConfigurationNames(AppConfiguration& configuration) {
  if (!configuration.links)
    return;
  auto cap = [](std::string& name, const std::string& what) {
    const std::string_view kept = CapName(name);
    if (kept.size() == name.size())
      return;
    logging::NewLogger("Bridge").Println(
        fmt::format("The name of {} has {} characters; only its first {} are used", what,
                    characterCount(name), kMaxNameLength));
    // kept is a view into name, so its size is read before resize shortens name to that same
    // prefix.
    name.resize(kept.size());
  };
  std::size_t linkIndex = 0;
  for (LinkConfig& link : *configuration.links) {
    const std::string linkWhat = fmt::format("link #{}", linkIndex++);
    cap(link.name, linkWhat);
    if (!link.connectors)
      continue;
    std::size_t connectorIndex = 0;
    for (ConnectorConfig& connector : *link.connectors)
      cap(connector.name, fmt::format("connector #{} of {}", connectorIndex++, linkWhat));
  }
}

base::Error CheckNameLengths(std::string_view body) {
  auto parsed = ::config::ParseJson(body);
  // A body that is not JSON or not an object passes this check.
  if (!parsed || !parsed->is_object())
    return {};
  const boost::json::object& object = parsed->get_object();
  const boost::json::value* connectors = FindConfigMember(object, "connectors");
  if (base::Error err = checkName(object))
    return err;
  // The link's name is checked before any connector's. Non-object entries are skipped, and the
  // first over-long name is returned.
  if (connectors == nullptr || !connectors->is_array())
    return {};
  for (const boost::json::value& connector : connectors->get_array()) {
    if (!connector.is_object())
      continue;
    if (base::Error err = checkName(connector.get_object()))
      return err;
  }
  return {};
}

}  // namespace bridge::config
