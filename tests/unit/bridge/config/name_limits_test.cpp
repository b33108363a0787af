/*
 * Tests the 256-character limit on link and connector names. CapName keeps the first 256 UTF-8
 * characters of a string. CheckNameLengths scans a raw JSON body and returns an error for the
 * first overlong name it finds. CapConfigurationNames applies the cut to every name in a decoded
 * configuration. Characters are counted by UTF-8 sequence, so multi-byte text is measured in code
 * points, not bytes.
 */
#include "bridge/config/name_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/config/config_model.h"

namespace bridge::config {
namespace {

// Builds long strings out of one multi-byte sequence so that byte length and character count
// differ.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out.append(piece);
  return out;
}

TEST(CapName, KeepsTheFirst256Characters) {
  EXPECT_EQ(CapName(std::string(256, 'a')), std::string(256, 'a'));
  // A 4 MiB input (4 << 20 bytes) is still cut to exactly 256 characters.
  EXPECT_EQ(CapName(std::string(4 << 20, 'a')), std::string(256, 'a'));
  EXPECT_EQ(CapName(""), "");
  // Characters, not bytes: a cut never splits a UTF-8 sequence.
  EXPECT_EQ(CapName(repeat("\xc3\xa9", 256)), repeat("\xc3\xa9", 256));
  EXPECT_EQ(CapName(repeat("\xc3\xa9", 300)), repeat("\xc3\xa9", 256));
  // 255 ASCII characters plus two four-byte sequences make 257 characters. The cut keeps one whole
  // four-byte sequence, 259 bytes in total.
  EXPECT_EQ(CapName(std::string(255, 'a') + repeat("\xf0\x9f\x93\xbb", 2)),
            std::string(255, 'a') + "\xf0\x9f\x93\xbb");
}

TEST(CheckNameLengths, RefusesBodiesWithALongLinkOrConnectorName) {
  const std::string longName(257, 'n');
  const std::string fine(256, 'n');
  struct Case {
    std::string body;
    bool refused;
  };
  // Member names match without regard to case, non-object connector entries are skipped, and a
  // non-string name, a null list, unparsable text or a non-object body are never refused.
  const Case cases[] = {
      {R"({"name":")" + fine + R"("})", false},
      {R"({"name":")" + longName + R"("})", true},
      {R"({"NAME":")" + longName + R"("})", true},
      {R"({"name":")" + repeat("\xc3\xa9", 256) + R"("})", false},
      {R"({"name":"link","connectors":[{"name":"a"},{"name":")" + longName + R"("}]})", true},
      {R"({"name":"link","Connectors":[7,{"Name":")" + longName + R"("}]})", true},
      {R"({"name":"link","connectors":null})", false},
      {R"({"name":12})", false},
      {"not json", false},
      {"", false},
      {R"([{"name":")" + longName + R"("}])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(CheckNameLengths(c.body)), c.refused) << c.body.substr(0, 60);
  }
  // The message reports the actual character count of the offending name.
  EXPECT_EQ(CheckNameLengths(R"({"name":")" + longName + R"("})").message(),
            "a name has 257 characters; at most 256 are allowed");
}

TEST(CapConfigurationNames, CutsLinkAndConnectorNames) {
  AppConfiguration configuration;
  LinkConfig link;
  link.name = std::string(1000, 'l');
  ConnectorConfig shortName;
  shortName.name = "short";
  ConnectorConfig longName;
  longName.name = std::string(300, 'c');
  link.connectors.emplace({shortName, longName});
  // The second link has an empty name, which passes through the cut unchanged.
  configuration.links.emplace({link, LinkConfig{}});
  CapConfigurationNames(configuration);
  const LinkConfig& capped = configuration.links->front();
  EXPECT_EQ(capped.name, std::string(256, 'l'));
  EXPECT_EQ(capped.connectors->at(0).name, "short");
  EXPECT_EQ(capped.connectors->at(1).name, std::string(256, 'c'));
  EXPECT_EQ(configuration.links->back().name, "");
}

}  // namespace
}  // namespace bridge::config
