#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bridge/config/app_configuration.h"
#include "store_fixture.h"

namespace bridge::config {
namespace {

// all_types.json holds one link with a connector of each type and a second link that leaves
// its name and several connector members to the defaults; its secrets are sealed with
// all_types.key. all_types.expected.json is what the bridge writes back.
class AllTypesTest : public configtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write(".json", configtest::ReadAll(configtest::FixturePath("all_types.json")));
    write(".key", configtest::ReadAll(configtest::FixturePath("all_types.key")));
  }
};

TEST_F(AllTypesTest, DecodesAndWritesTheExpectedBytes) {
  auto [configuration, error] = load("prod");
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(configuration.links->size(), 2u);
  const auto& first = *configuration.links->at(0).connectors;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "Vocly");
  EXPECT_EQ(first[0].password, "Fixture-Pa55w0rd!");
  EXPECT_EQ(first[0].token, "fixture-token-0123456789");
  EXPECT_EQ(first[1].type, "jps-roip");
  EXPECT_EQ(first[2].activation_db, -33);
  EXPECT_EQ(configuration.links->at(1).name, "Link #1");

  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  const std::string written = configtest::ReadAll(file(".json"));
  EXPECT_EQ(written, configtest::ReadAll(configtest::FixturePath("all_types.expected.json")));
  EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr("Fixture-Pa55w0rd!")));

  // Reading the written file and writing it again changes nothing.
  ResetStartupConfigForTesting();
  auto [again, againError] = load("prod");
  ASSERT_FALSE(againError) << againError.message();
  ASSERT_FALSE(writeUpdatedConfigToFile(again, file(".json")));
  EXPECT_EQ(configtest::ReadAll(file(".json")), written);
}

}  // namespace
}  // namespace bridge::config
