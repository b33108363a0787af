/*
 * Checks ParseStartupOptions, which turns command-line arguments either into options or into a
 * message and an exit status. It also checks StartupUsage and the process-wide record of arguments
 * that GetStartupConfig and ProcessArguments read. Accepted and refused argument lists run as
 * parameterised cases, while help and bad options that end the process are checked as death tests.
 * The two trailing name arguments are equal in most cases, so the default FileName and the usage
 * heading show the same name.
 */
#include "config/startup_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct OptionsCase {
  std::vector<std::string> args;
  std::string stem;
  std::int64_t instance;
  std::string environment;
  bool extended;
};

class StartupOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(StartupOptionsTest, ParsesSingleDashSyntax) {
  const OptionsCase& c = GetParam();
  const StartupParse parsed = ParseStartupOptions(c.args, "rezaridezur", "rezaridezur");
  ASSERT_TRUE(parsed.options) << parsed.message;
  EXPECT_EQ(parsed.options->FileName, c.stem);
  EXPECT_EQ(parsed.options->InstanceId, c.instance);
  EXPECT_EQ(parsed.options->Environment, c.environment);
  EXPECT_EQ(parsed.options->ExtendedLogging, c.extended);
}

// Options take one or two dashes, and a value either after = or in the next argument; -x on its
// own means true. -i reads decimal, hex such as 0x10 = 16, and negatives across the whole signed
// 64-bit range. A value is taken even when it looks like an option, as in -c -x.
INSTANTIATE_TEST_SUITE_P(
    Accepted, StartupOptionsTest,
    ::testing::Values(
        OptionsCase{{}, "rezaridezur", 0, "dev", false},
        OptionsCase{{"-c", "site"}, "site", 0, "dev", false},
        OptionsCase{{"-c=site", "-e=prod"}, "site", 0, "prod", false},
        OptionsCase{{"--c", "site", "--e", "stage"}, "site", 0, "stage", false},
        OptionsCase{{"-i", "3", "-x"}, "rezaridezur", 3, "dev", true},
        OptionsCase{{"-x", "-x=false"}, "rezaridezur", 0, "dev", false},
        OptionsCase{{"-x=1", "-i=0x10"}, "rezaridezur", 16, "dev", true},
        OptionsCase{{"-i", "-4"}, "rezaridezur", -4, "dev", false},
        OptionsCase{{"-i", "99999999999"}, "rezaridezur", 99999999999, "dev", false},
        OptionsCase{{"-i=9223372036854775807"}, "rezaridezur", INT64_MAX, "dev", false},
        OptionsCase{{"-i=-9223372036854775808"}, "rezaridezur", INT64_MIN, "dev", false},
        OptionsCase{{"-i=-0x8000000000000000"}, "rezaridezur", INT64_MIN, "dev", false},
        OptionsCase{{"-c", "-x"}, "-x", 0, "dev", false},
        // Option parsing ends at the first argument that is not an option, and after "--".
        OptionsCase{{"-x", "false", "-c", "ignored"}, "rezaridezur", 0, "dev", true},
        OptionsCase{{"--", "-c", "ignored"}, "rezaridezur", 0, "dev", false},
        OptionsCase{{"-e", ""}, "rezaridezur", 0, "", false}));

struct RefusedCase {
  std::vector<std::string> args;
  std::string error;
};

class RefusedOptionsTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptionsTest, PrintsErrorAndUsageWithStatus2) {
  const RefusedCase& c = GetParam();
  const StartupParse parsed = ParseStartupOptions(c.args, "rezaridezur", "rezaridezur");
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exitStatus, 2);
  EXPECT_THAT(parsed.message, StartsWith(c.error + "\nUsage of rezaridezur:\n"));
}

// Each refusal gives status 2 and puts its error before the usage text. Integers one past either
// end of the 64-bit range are refused as not an integer rather than clamped. -template=x shows
// that the option name is cut at = before it is looked up.
INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedOptionsTest,
    ::testing::Values(
        RefusedCase{{"-T", "file"}, "unknown option: -T"},
        RefusedCase{{"-template=x"}, "unknown option: -template"},
        RefusedCase{{"-c"}, "option needs a value: -c"},
        RefusedCase{{"-i", "two"}, "invalid value \"two\" for option -i: not an integer"},
        RefusedCase{{"-i", "9223372036854775808"},
                    "invalid value \"9223372036854775808\" for option -i: not an integer"},
        RefusedCase{{"-i", "-9223372036854775809"},
                    "invalid value \"-9223372036854775809\" for option -i: not an integer"},
        RefusedCase{{"-x=maybe"}, "invalid value \"maybe\" for option -x: not a boolean"},
        RefusedCase{{"---c", "x"}, "malformed option: ---c"},
        RefusedCase{{"-=x"}, "malformed option: -=x"}));

// Help wins even after valid options: no options are returned, the message is the usage alone, and
// the status is 0. The second argument names the program in the usage.
TEST(StartupOptions, HelpPrintsUsageWithStatus0) {
  for (const std::string flag : {"-h", "-help", "--help"}) {
    const StartupParse parsed = ParseStartupOptions({"-c", "x", flag}, "prog", "rezaridezur");
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exitStatus, 0);
    EXPECT_EQ(parsed.message, StartupUsage("prog", "rezaridezur"));
  }
}

TEST(StartupOptions, UsageListsEveryOptionWithItsDefault) {
  const std::string usage = StartupUsage("rezaridezur", "rezaridezur");
  EXPECT_THAT(usage, HasSubstr("Configuration file to use (without the .json extension) "
                               "(default \"rezaridezur\")"));
  EXPECT_THAT(usage, HasSubstr("Instance identifier (generally an integer 2-9)"));
  EXPECT_THAT(usage, HasSubstr("Target environment [dev/stage/prod] (default \"dev\")"));
  EXPECT_THAT(usage,
              HasSubstr("-x\tWhether to add the service name, environment, and other fields to "
                        "logging"));
}

// EXPECT_EXIT runs the block in a child process, so its SetStartupArgs call does not change the
// record that other tests see. The first recorded argument is the program name, and the bad option
// makes GetStartupConfig print to standard error and exit with 2.
TEST(StartupOptionsDeathTest, BadOptionEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        SetStartupArgs({"rezaridezur", "-T", "file"});
        GetStartupConfig("rezaridezur");
      },
      ::testing::ExitedWithCode(2), "unknown option: -T\nUsage of rezaridezur:");
}

// The same record gives the startup options and the arguments the diagnostic report shows.
TEST(ProcessArgumentsTest, AreTheRecordedArgumentsAfterTheProgramName) {
  // GetStartupConfig reads the same record without the program name, so -c site sets FileName.
  SetStartupArgs({"rezaridezur", "-c", "site", "-x"});
  EXPECT_EQ(ProcessArguments(), (std::vector<std::string>{"-c", "site", "-x"}));
  EXPECT_EQ(GetStartupConfig("rezaridezur").FileName, "site");
  // An empty record, without even a program name, still gives an empty argument list.
  SetStartupArgs(std::vector<std::string>{});
  EXPECT_TRUE(ProcessArguments().empty());
}

TEST(StartupOptionsDeathTest, HelpEndsTheProcessWithStatus0) {
  EXPECT_EXIT(
      {
        SetStartupArgs({"rezaridezur", "-h"});
        GetStartupConfig("rezaridezur");
      },
      ::testing::ExitedWithCode(0), "Usage of rezaridezur:");
}

}  // namespace
}  // namespace config
