/*
 * Checks reading the product version from a JSON resource description. The version is the
 * ProductVersion string under RT_VERSION, #1, 0000, info, 0409; a four-part value is cut to three
 * parts, and any other shape gives an empty string.
 */
#include "app/product_version.h"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

// Wraps one member in the nesting that productVersionFrom looks through, so each case changes only
// the innermost member.
std::string description(const std::string& productVersionMember) {
  return R"({"RT_GROUP_ICON":{},"RT_VERSION":{"#1":{"0000":{"fixed":{},"info":{"0409":{)" +
         productVersionMember + "}}}}}}";
}

TEST(ProductVersion, BuiltInDescriptionNamesThisRelease) {
  EXPECT_EQ(readProductVersion(), "1.28.1");
}

TEST(ProductVersion, FourPartVersionsLoseTheirLastPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("ProductVersion":"1.2.3.4")", "1.2.3"},
      {R"("ProductVersion":"1.2.3")", "1.2.3"},
      {R"("ProductVersion":"1.2")", "1.2"},
      {R"("ProductVersion":"1.2.3.4.5")", "1.2.3.4.5"},
      {R"("ProductVersion":7)", ""},
      {R"("FileVersion":"1.0.0.0")", ""},
  };
  for (const auto& [member, version] : cases)
    EXPECT_EQ(productVersionFrom(description(member)), version) << member;
}

TEST(ProductVersion, BrokenDescriptionsGiveNoVersion) {
  EXPECT_EQ(productVersionFrom("not json"), "");
  EXPECT_EQ(productVersionFrom(R"({"RT_VERSION":{"#1":[]}})"), "");
  EXPECT_EQ(productVersionFrom(R"({"RT_VERSION":{"#1":{"0000":{"info":{"0409":"x"}}}}})"), "");
}

}  // namespace
}  // namespace app
