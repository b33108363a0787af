#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/text_line_end.h"

// The child is this test program started again, running one of the ChildRole tests below,
// which are disabled in an ordinary run.
namespace platform {
namespace {

constexpr const char* kRoleVariable = "REZ_CHILD_PROCESS_TEST";

std::unique_ptr<ChildProcess> startRole(const std::string& role) {
  auto child = StartSelfAsChild(
      {"unit_platform", "--gtest_filter=ChildRole.DISABLED_" + role,
       "--gtest_also_run_disabled_tests", "--gtest_catch_exceptions=0", "--gtest_brief=1"},
      {{kRoleVariable, "value from the parent"}});
  if (!child)
    ADD_FAILURE() << child.error().message();
  return child ? std::move(child).value() : nullptr;
}

std::string readErrorStream(ChildProcess& child) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto n = child.ReadErrorStream(buffer, sizeof buffer);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return text;
    }
    if (*n == 0)
      return text;
    text.append(buffer, *n);
  }
}

TEST(ChildRole, DISABLED_WritesAndExits) {
  std::fprintf(stderr, "%s\n", std::getenv(kRoleVariable));
  std::fflush(stderr);
  std::exit(7);
}

TEST(ChildRole, DISABLED_Aborts) {
  std::abort();
}

TEST(ChildRole, DISABLED_Waits) {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(ChildProcessTest, ExitCodeErrorStreamAndEnvironmentReachTheParent) {
  auto child = startRole("WritesAndExits");
  ASSERT_NE(child, nullptr);
  EXPECT_GT(child->Pid(), 0);
  EXPECT_EQ(readErrorStream(*child),
            std::string("value from the parent") + testsupport::kTextLineEnd);
  const ChildExit exit = child->Wait();
  EXPECT_FALSE(exit.bySignal);
  EXPECT_EQ(exit.code, 7);
}

TEST(ChildProcessTest, AnAbortReadsAsTheAbortSignal) {
  auto child = startRole("Aborts");
  ASSERT_NE(child, nullptr);
  readErrorStream(*child);
  const ChildExit exit = child->Wait();
  EXPECT_TRUE(exit.bySignal);
  EXPECT_EQ(SignalName(exit.signal), "SIGABRT");
}

TEST(ChildProcessTest, AKilledChildReadsAsKilled) {
  auto child = startRole("Waits");
  ASSERT_NE(child, nullptr);
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(1)));
  child->Kill();
  EXPECT_EQ(readErrorStream(*child), "");
  const ChildExit exit = child->Wait();
  EXPECT_TRUE(exit.bySignal);
  EXPECT_EQ(SignalName(exit.signal), "SIGKILL");
}

}  // namespace
}  // namespace platform
