#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/vocly/validate_config.h"
#include "support/validate_test_support.h"

namespace {

using bridge::config::ConnectorConfig;
using testing::ElementsAre;
using validate_test::DecodeMembers;
using validate_test::RawObject;

using validate_test::Checked;

std::string object(const std::string& members) {
  return R"({"type":"vocly-channel-api","name":"Dispatch")" +
         (members.empty() ? "" : "," + members) + "}";
}

// The record is decoded from configMembers and checked against the raw object of rawMembers,
// so that a test can show a raw value the decoder itself would refuse.
Checked checkRaw(const std::string& configMembers, const std::string& rawMembers) {
  return validate_test::RunCheck(bridge::vocly::CheckConfig, object(configMembers),
                                 object(rawMembers));
}

Checked check(const std::string& members) {
  return checkRaw(members, members);
}

const std::string kCredentials =
    R"("channel_api_url":"wss://api.example/ws","channel":"Ops","username":"bridge",)"
    R"("password":"pw")";

TEST(VoclyValidateTest, RequiredKeysInTheirOrder) {
  struct Case {
    std::string members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "vocly connector Dispatch missing required param channel_api_url"},
      {R"("channel":"","username":"","password":"")",
       "vocly connector Dispatch missing required param channel_api_url"},
      {R"("channel_api_url":"")",
       "vocly connector Dispatch required param channel_api_url is empty"},
      {R"("channel_api_url":"wss://x")", "vocly connector Dispatch missing required param channel"},
      {R"("channel_api_url":"wss://x","channel":"","username":"u","password":"p")",
       "vocly connector Dispatch required param channel is empty"},
      {R"("channel_api_url":"wss://x","channel":"c","password":"p")",
       "vocly connector Dispatch missing required param username"},
      {R"("channel_api_url":"wss://x","channel":"c","username":"u")",
       "vocly connector Dispatch missing required param password"},
      {R"("channel_api_url":"wss://x","channel":"c","username":"u","password":"")",
       "vocly connector Dispatch required param password is empty"},
  };
  for (const Case& c : cases) {
    Checked r = check(c.members);
    ASSERT_TRUE(r.error) << c.members;
    EXPECT_EQ(r.error.message(), c.error) << c.members;
  }
}

TEST(VoclyValidateTest, RequiredValueThatIsNoTextCountsAsEmpty) {
  for (const char* value : {"5", "true", "null", "{}", "[]"}) {
    Checked r = checkRaw(kCredentials, kCredentials + R"(,"Username":"x","username":)" + value);
    ASSERT_TRUE(r.error) << value;
    EXPECT_EQ(r.error.message(), "vocly connector Dispatch required param username is empty");
  }
}

TEST(VoclyValidateTest, TokenIsOptional) {
  Checked r = check(kCredentials);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.config.token, "");
}

TEST(VoclyValidateTest, StreamGuardTimeoutIsCompleted) {
  struct Case {
    std::string configValue;  // empty: the key is absent
    std::string rawValue;
    std::int64_t expected;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"", "", 1500, {"Setting stream guard to 1500"}},
      {"0", "0", 0, {"Setting stream guard to 0"}},
      {"2500", "2500", 2500, {"Setting stream guard to 2500"}},
      {"-5",
       "-5",
       1500,
       {"stream_guard_timeout_ms is negative (-5.000000), setting to default 1500",
        "Setting stream guard to 1500"}},
      // Fractions are cut off (the record decoder refuses them, the raw map keeps them).
      {"", "2500.9", 2500, {"Setting stream guard to 2500"}},
      {"",
       "-0.5",
       1500,
       {"stream_guard_timeout_ms is negative (-0.500000), setting to default 1500",
        "Setting stream guard to 1500"}},
      {"9007199254740993",
       "9007199254740993",
       9007199254740993,
       {"Setting stream guard to 9007199254740993"}},
  };
  for (const Case& c : cases) {
    const std::string key = R"(,"stream_guard_timeout_ms":)";
    Checked r = checkRaw(kCredentials + (c.configValue.empty() ? "" : key + c.configValue),
                         kCredentials + (c.rawValue.empty() ? "" : key + c.rawValue));
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.config.stream_guard_timeout_ms, c.expected) << c.rawValue;
    EXPECT_EQ(r.notices, c.notices) << c.rawValue;
  }
}

TEST(VoclyValidateTest, NotesGoToTheStandardLoggerNotTheLogFile) {
  validate_test::LogCapture capture;
  const std::string json = object(kCredentials + R"(,"stream_guard_timeout_ms":-2)");
  ConnectorConfig config = DecodeMembers(json);
  testing::internal::CaptureStderr();
  const base::Error err = bridge::vocly::ValidateConfig(config, RawObject(json));
  const std::string err_text = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.message();
  EXPECT_THAT(err_text, testing::MatchesRegex(
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                            "stream_guard_timeout_ms is negative \\(-2\\.000000\\), setting to "
                            "default 1500\n"
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                            "Setting stream guard to 1500\n"));
  EXPECT_THAT(capture.Lines(), testing::IsEmpty());
}

}  // namespace
