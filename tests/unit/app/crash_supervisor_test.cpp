#include "app/crash_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/crash_report.h"
#include "support/text_line_end.h"

// The supervised child is this test program started again, running one of the SupervisedRole
// tests below, which are disabled in an ordinary run.
namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(SupervisedRole, DISABLED_ExitsKnowingItIsSupervised) {
  std::exit(IsSupervisedChild() ? 7 : 99);
}

TEST(SupervisedRole, DISABLED_Aborts) {
  std::abort();
}

TEST(SupervisedRole, DISABLED_CrashesWithItsOwnReport) {
  InstallCrashReporter();
  std::abort();
}

// A report followed by a child that does not die of its fault: the supervisor ends it.
TEST(SupervisedRole, DISABLED_ReportsAndHangs) {
  std::fputs("a note before\nfatal error: pretend fault\nsecond line\n", stderr);
  std::fflush(stderr);
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(CrashSupervisorTest, HowTheChildEndedDecidesTheRun) {
  struct Case {
    std::string role;
    bool crashed;
    int exitStatus;
    std::string reportPart;
  };
  const Case cases[] = {
      {"ExitsKnowingItIsSupervised", false, 7, ""},
      {"Aborts", true, 0, "SIGABRT"},
      {"CrashesWithItsOwnReport", true, 0, ""},
      {"ReportsAndHangs", true, 0,
       std::string("pretend fault") + testsupport::kTextLineEnd + "second line" +
           testsupport::kTextLineEnd},
  };
  for (const auto& c : cases) {
    CrashSupervisorTiming timing;
    timing.reportGrace = std::chrono::milliseconds(100);
    CrashSupervisor supervisor(
        {"unit_app", "--gtest_filter=SupervisedRole.DISABLED_" + c.role,
         "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0", "--gtest_brief=1"},
        timing);
    auto run = supervisor.RunChild();
    ASSERT_TRUE(run) << c.role << ": " << run.error().message();
    EXPECT_EQ(run->crashed, c.crashed) << c.role;
    EXPECT_EQ(run->exitStatus, c.exitStatus) << c.role;
    if (c.crashed) {
      EXPECT_THAT(run->report, StartsWith(std::string(kCrashReportMarker))) << c.role;
      EXPECT_THAT(run->report, HasSubstr(c.reportPart)) << c.role;
    } else {
      EXPECT_EQ(run->report, "") << c.role;
    }
  }
}

}  // namespace
}  // namespace app
