/*
 * Checks how a Logger turns each call into one entry in a capturing sink, and how the error and
 * fatal levels mark their entries. It also checks the three time stamp formats: log line, standard
 * logger and rotation. A table of cases then shows FormatLogLine building a file line from a
 * category, an entry and a local time. That line is the level marker, the time, the category in
 * parentheses, then the entry text. Control characters and invalid UTF-8 are escaped, and inner
 * line feeds become tab-indented continuation lines, so no entry can pass for a separate line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/log_time.h"
#include "log/log_writer.h"
#include "log/logs.h"
#include "support/capturing_sink.h"

namespace logging {
namespace {

using std::chrono::system_clock;

using testsupport::CapturingSink;

// A moment given in local calendar terms, so expectations do not depend on the time zone.
system_clock::time_point LocalMoment(int year, int month, int day, int hour, int minute, int second,
                                     int millis) {
  // std::mktime reads the fields as local time, so the expected strings below hold in any time
  // zone; for 2025-10-27 the fields are tm_year 125 and tm_mon 9.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative tm_isdst lets mktime decide whether daylight saving applies on that date, so dates
  // in summer and winter both land on the hour that was given.
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

// Println joins its operands with single spaces and Printf fills each "{}" in order. Every call
// yields exactly one entry that ends in a line feed: one is added when missing and none when the
// text already ends with one. An empty call yields just "\n", and inner line feeds stay inside the
// same entry.
TEST(LoggerTest, EachCallMakesOneEntryEndingInALineFeed) {
  auto sink = std::make_shared<CapturingSink>();
  Logger logger(sink);
  logger.Println("[e]", "boom");
  logger.Println("count", 3, true, std::string("text"));
  logger.Println();
  logger.Printf("rate {} Hz", 8000);
  logger.Printf("already ended\n");
  logger.Print("plain");
  logger.Print("two\nlines\n");
  logger.Print("");
  EXPECT_THAT(sink->Entries(),
              testing::ElementsAre("[e] boom\n", "count 3 true text\n", "\n", "rate 8000 Hz\n",
                                   "already ended\n", "plain\n", "two\nlines\n", "\n"));
}

// The error level writes exactly the entries that an "[e]" first operand (or format argument)
// would, so error lines read as they always have: the blank after the marker stays.
TEST(LoggerTest, ErrorLevelWritesTheMarkedEntries) {
  auto sink = std::make_shared<CapturingSink>();
  Logger logger(sink);
  // Error joins its operands with spaces like Println, so the operand " : " gets a space on each
  // side and the entry reads "refused  :  2003".
  logger.Error("Failed to connect: refused", " : ", 2003);
  logger.Println("[e]", "Failed to connect: refused", " : ", 2003);
  // Errorf puts "[e]" directly before the formatted text with no blank, matching the Printf call
  // on the next line where "[e]" fills the first "{}".
  logger.Errorf("Jitter buffer is starving - wait until refilled [{}]", 2009);
  logger.Printf("{}Jitter buffer is starving - wait until refilled [{}]", "[e]", 2009);
  // ASSERT rather than EXPECT, because the checks below index the first four entries.
  ASSERT_EQ(sink->Entries().size(), 4u);
  EXPECT_EQ(sink->Entries()[0], "[e] Failed to connect: refused  :  2003\n");
  EXPECT_EQ(sink->Entries()[1], sink->Entries()[0]);
  EXPECT_EQ(sink->Entries()[2], "[e]Jitter buffer is starving - wait until refilled [2009]\n");
  EXPECT_EQ(sink->Entries()[3], sink->Entries()[2]);
  // FormatLogLine moves the "[e]" marker to the front of the line but keeps the blank that
  // followed it, which is why two spaces come after the category.
  EXPECT_EQ(FormatLogLine("Link #0:JPS", sink->Entries()[0], false,
                          LocalMoment(2025, 10, 27, 14, 3, 9, 123)),
            "[e] Oct 27 14:03:09.123 (Link #0:JPS)  Failed to connect: refused  :  2003\n");
}

TEST(LoggerTest, FatalWritesTheEntryAndExitsWithStatusOne) {
  // The threadsafe style re-runs the test binary for each death test instead of forking the
  // current process, so the child does not inherit a half-initialised process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The standard logger's lines start with the local date and time.
  EXPECT_EXIT(StdLogger().Fatal("cannot start:", 7), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start: 7\n$");
  // Only the end is anchored here; the first EXPECT_EXIT already checks the date prefix.
  EXPECT_EXIT(StdLogger().Fatalf("bad {}", "value"), testing::ExitedWithCode(1), " bad value\n$");
  // Its lines are escaped like the log file's.
  EXPECT_EXIT(StdLogger().Fatal("bad\r\x1b[2J"), testing::ExitedWithCode(1),
              " bad\\\\r\\\\x1b\\[2J\n$");
}

// The day is padded to two characters with a space ("Oct  7") and the milliseconds to three digits
// with zeros (5 becomes ".005", 0 becomes ".000").
TEST(LogTimeTest, LogLineTimeRightAlignsTheDayAndShowsMilliseconds) {
  EXPECT_EQ(LogLineTime(LocalMoment(2025, 10, 27, 14, 3, 9, 123)), "Oct 27 14:03:09.123");
  EXPECT_EQ(LogLineTime(LocalMoment(2025, 10, 7, 9, 3, 9, 5)), "Oct  7 09:03:09.005");
  EXPECT_EQ(LogLineTime(LocalMoment(2024, 1, 31, 0, 0, 0, 999)), "Jan 31 00:00:00.999");
  EXPECT_EQ(LogLineTime(LocalMoment(2024, 12, 1, 23, 59, 59, 0)), "Dec  1 23:59:59.000");
}

TEST(LogTimeTest, StandardLoggerTimeIsDateAndSeconds) {
  // Milliseconds are cut off, not rounded: 09.999 still shows as :09.
  EXPECT_EQ(StdLoggerTime(LocalMoment(2025, 10, 27, 14, 3, 9, 999)), "2025/10/27 14:03:09");
  EXPECT_EQ(StdLoggerTime(LocalMoment(2025, 1, 2, 3, 4, 5, 0)), "2025/01/02 03:04:05");
}

TEST(LogTimeTest, RotationTimeIsUtc) {
  using namespace std::chrono;
  // sys_days counts in UTC, so the expectations hold in any local zone. The colons become hyphens
  // so the result can sit inside a file name.
  const auto when = sys_days{2025y / October / 27} + 14h + 3min + 9s + 123ms;
  EXPECT_EQ(RotationTime(when), "2025-10-27T14-03-09.123");
  // A time of 7 ms past midnight shows every field zero-padded: "00-00-00.007".
  EXPECT_EQ(RotationTime(sys_days{2025y / January / 2} + 7ms), "2025-01-02T00-00-00.007");
}

// One row of the FormatLogLine table; name becomes the test's suffix through the lambda in
// INSTANTIATE_TEST_SUITE_P.
struct LineCase {
  const char* name;
  const char* category;
  const char* entry;
  // When true, each line of the result ends in CR LF instead of LF.
  bool addCarriageReturn;
  const char* expected;  // "<ts>" stands for the time stamp
};

class FormatLogLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(FormatLogLineTest, Formats) {
  const LineCase& c = GetParam();
  const auto when = LocalMoment(2025, 10, 7, 9, 3, 9, 123);
  std::string expected = c.expected;
  // Only the first "<ts>" is replaced, and every expected string must contain one; otherwise find
  // gives npos and replace throws std::out_of_range.
  expected.replace(expected.find("<ts>"), 4, "Oct  7 09:03:09.123");
  EXPECT_EQ(FormatLogLine(c.category, c.entry, c.addCarriageReturn, when), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLogLineTest,
    testing::Values(
        LineCase{"Info", "Bridge", "Bridge service is running\n", false,
                 "[i] <ts> (Bridge) Bridge service is running\n"},
        // The space after the marker stays: two spaces before the text.
        LineCase{"ErrorKeepsSpace", "Link #0:Vocly", "[e] boom\n", false,
                 "[e] <ts> (Link #0:Vocly)  boom\n"},
        LineCase{"ErrorWithoutSpace", "REST", "[e]boom\n", false, "[e] <ts> (REST) boom\n"},
        LineCase{"MarkerOnlyAtStart", "REST", " [e] boom\n", false, "[i] <ts> (REST)  [e] boom\n"},
        LineCase{"UpperCaseIsNoMarker", "REST", "[E] boom\n", false, "[i] <ts> (REST) [E] boom\n"},
        LineCase{"ShortEntry", "REST", "[e", false, "[i] <ts> (REST) [e"},
        // A line feed inside an entry starts an indented continuation line, never a line of
        // its own.
        LineCase{"CarriageReturnPerLine", "Bridge", "one\ntwo\n", true,
                 "[i] <ts> (Bridge) one\r\n\ttwo\r\n"},
        LineCase{"LineFeedsStartContinuationLines", "Bridge", "one\ntwo\n\n", false,
                 "[i] <ts> (Bridge) one\n\ttwo\n\t\n"},
        LineCase{"ErrorWithCarriageReturn", "Bridge", "[e] a\n", true, "[e] <ts> (Bridge)  a\r\n"},
        LineCase{"ForgedLineStaysInItsEntry", "Link #0:Vocly",
                 "[e] error: x\r\n[i] Oct 27 14:03:09.123 (Bridge) forged : 3008\n", false,
                 "[e] <ts> (Link #0:Vocly)  error: x\\r\n\t[i] Oct 27 14:03:09.123 (Bridge) forged "
                 ": 3008\n"},
        LineCase{"TerminalEscapesAndOtherControls", "REST", "a\x1b[2Jb\x07\x7f\tc\n", false,
                 "[i] <ts> (REST) a\\x1b[2Jb\\x07\\x7f\\tc\n"},
        // U+009B is the 8-bit form of the terminal's control sequence introducer.
        LineCase{"EightBitControls", "REST",
                 "a\xc2\x9b"
                 "31mb\xc2\x85\n",
                 false, "[i] <ts> (REST) a\\u009b31mb\\u0085\n"},
        LineCase{"InvalidUtf8BytesAreShownAsBytes", "REST",
                 "caf\xe9 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82\n", false,
                 "[i] <ts> (REST) caf\\xe9 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 "
                 "\\xe2\\x82\n"},
        LineCase{
            "ValidUtf8AndBackslashesStay", "Link \xc3\xa9t\xc3\xa9:\xe2\x82\xac",
            "C:\\logs \xf0\x9f\x93\xbb \xc2\xa0\n", false,
            "[i] <ts> (Link \xc3\xa9t\xc3\xa9:\xe2\x82\xac) C:\\logs \xf0\x9f\x93\xbb \xc2\xa0\n"},
        // A name from the management API is part of the category: it cannot break the line.
        LineCase{"CategoryIsEscapedWhole", "Link\n[i] x:\x1b]0;t\x07", "text\n", false,
                 "[i] <ts> (Link\\n[i] x:\\x1b]0;t\\x07) text\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
}  // namespace logging
