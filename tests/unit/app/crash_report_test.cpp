/*
 * Tests the crash report scanner, which passes a child's output on line by line until a line
 * starts with the fatal error marker and keeps everything from there on as the report. It also
 * tests the crash reporter, which writes such a report on a fatal signal or an uncaught exception
 * while the process still dies of the original cause.
 */
#include "app/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace app {
namespace {

TEST(CrashReportScanner, PassesLinesOnUntilTheReportStarts) {
  CrashReportScanner scanner;
  EXPECT_EQ(scanner.Feed("note one\nnote "), "note one\n");
  // The unfinished line "fatal err" is held back: it is neither passed on nor yet taken as the
  // start of the report.
  EXPECT_EQ(scanner.Feed("two\nfatal err"), "note two\n");
  EXPECT_FALSE(scanner.ReportSeen());
  EXPECT_EQ(scanner.Feed("or: signal SIGSEGV: boom\nframe 1\n"), "");
  EXPECT_TRUE(scanner.ReportSeen());
  EXPECT_EQ(scanner.Feed("frame 2"), "");
  EXPECT_EQ(scanner.Finish(), "");
  EXPECT_EQ(scanner.Report(), "fatal error: signal SIGSEGV: boom\nframe 1\nframe 2");
}

TEST(CrashReportScanner, MarkerOnlyCountsAtTheStartOfALine) {
  CrashReportScanner scanner;
  EXPECT_EQ(scanner.Feed("said fatal error: no\n"), "said fatal error: no\n");
  EXPECT_EQ(scanner.Feed("last words"), "");
  EXPECT_EQ(scanner.Finish(), "last words");
  EXPECT_FALSE(scanner.ReportSeen());
}

TEST(CrashReporter, FatalSignalWritesAReportAndStillKillsTheProcess) {
  EXPECT_EXIT(
      {
        InstallCrashReporter();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal error: signal SIGSEGV");
}

TEST(CrashReporter, UncaughtExceptionWritesAReport) {
  EXPECT_EXIT(
      {
        InstallCrashReporter();
        // An exception that leaves a thread's function ends the process through terminate.
        std::thread([] { throw std::runtime_error("lost"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "fatal error: uncaught exception: lost");
}

}  // namespace
}  // namespace app
