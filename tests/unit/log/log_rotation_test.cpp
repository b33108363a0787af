/*
 * Tests RotatingFileWriter, which appends entries to one file and renames it before a write would
 * pass the size limit. The new name holds the UTC time read from an injected clock, via
 * RotatedLogName. It then deletes the oldest rotated files of the same log beyond the backup
 * count. The clock here steps a fixed amount per read, so rotated names are predictable. The cases
 * cover existing files, refused oversized entries, the zero-size default, name clashes within one
 * millisecond, and two writers on one file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "log/rotating_file_writer.h"
#include "log_test_files.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using logtest::FileNames;
using logtest::ReadAll;
using logtest::ScratchDir;
using testing::ElementsAre;

// Start time in UTC shared by all tests; it is the first time the stepping clocks report.
const system_clock::time_point kStart = sys_days{2025y / October / 27} + 14h + 3min + 9s + 123ms;

// A clock that moves on by step every time it is read.
std::function<system_clock::time_point()> SteppingClock(milliseconds step) {
  // The time lives behind a shared_ptr so every copy of the returned std::function advances the
  // same clock.
  auto next = std::make_shared<system_clock::time_point>(kStart);
  return [next, step] {
    const auto now = *next;
    *next += step;
    return now;
  };
}

// Every Entry has the same length for single-digit n, so limits given as multiples of
// Entry(0).size() count whole entries.
std::string Entry(int n) {
  return "entry " + std::to_string(n) + std::string(10, '.') + "\n";
}

TEST(RotatedLogNameTest, InsertsTheUtcTimeBeforeTheExtension) {
  // The time goes before the last extension only, so "a.b.log" keeps "a.b" as its stem, and a name
  // without extension just gets the suffix.
  EXPECT_EQ(RotatedLogName("/logs/voclybridge.log", kStart),
            fs::path("/logs/voclybridge-2025-10-27T14-03-09.123.log"));
  EXPECT_EQ(RotatedLogName("/logs/a.b.log", kStart),
            fs::path("/logs/a.b-2025-10-27T14-03-09.123.log"));
  EXPECT_EQ(RotatedLogName("/logs/bridge", kStart),
            fs::path("/logs/bridge-2025-10-27T14-03-09.123"));
  EXPECT_EQ(RotatedLogName("bridge.log", kStart), fs::path("bridge-2025-10-27T14-03-09.123.log"));
}

TEST(RotatingFileWriterTest, RotatesBeforeAWriteThatWouldPassTheMaximum) {
  ScratchDir dir;
  const std::string entry = Entry(0);  // 19 bytes
  // A limit of exactly three entries: entries 0 to 2 reach the limit without passing it, and entry
  // 3 would pass it, so the file rotates once, before entry 3.
  RotatingFileWriter writer({dir / "bridge.log", 3 * entry.size(), 0, SteppingClock(1s)});
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(writer.Write(Entry(i)).ok());
  writer.Close();
  EXPECT_THAT(FileNames(dir.path()),
              ElementsAre("bridge-2025-10-27T14-03-09.123.log", "bridge.log"));
  // The rotated name uses the first clock read, kStart.
  EXPECT_EQ(ReadAll(dir / "bridge-2025-10-27T14-03-09.123.log"), Entry(0) + Entry(1) + Entry(2));
  EXPECT_EQ(ReadAll(dir / "bridge.log"), Entry(3));
}

TEST(RotatingFileWriterTest, AnExistingFullFileIsRotatedBeforeTheFirstWrite) {
  ScratchDir dir;
  logtest::WriteAll(dir / "bridge.log", "old content\n");
  // The old file's 12 bytes plus 12 new ones would pass 20, so the existing content is rotated
  // away before the first write.
  RotatingFileWriter writer({dir / "bridge.log", 20, 0, SteppingClock(1s)});
  ASSERT_TRUE(writer.Write("new content\n").ok());
  writer.Close();
  EXPECT_EQ(ReadAll(dir / "bridge-2025-10-27T14-03-09.123.log"), "old content\n");
  EXPECT_EQ(ReadAll(dir / "bridge.log"), "new content\n");
}

TEST(RotatingFileWriterTest, AppendsToAnExistingFileWithRoom) {
  ScratchDir dir;
  logtest::WriteAll(dir / "bridge.log", "old\n");
  // 4 existing bytes plus 4 new stay within 100, so the writer appends and makes no rotated file.
  RotatingFileWriter writer({dir / "bridge.log", 100, 0, SteppingClock(1s)});
  ASSERT_TRUE(writer.Write("new\n").ok());
  writer.Close();
  EXPECT_THAT(FileNames(dir.path()), ElementsAre("bridge.log"));
  EXPECT_EQ(ReadAll(dir / "bridge.log"), "old\nnew\n");
}

struct RetentionCase {
  const char* name;
  int maxBackups;
  std::size_t expectedRotated;
};

class RetentionTest : public testing::TestWithParam<RetentionCase> {};

// The limit equals one entry, so every write after the first rotates: six writes give five rotated
// files one second apart. Together with the 2020 file that makes six candidates, of which the
// newest maxBackups survive, or all when maxBackups is 0.
TEST_P(RetentionTest, KeepsTheNewestRotatedFiles) {
  const RetentionCase& c = GetParam();
  ScratchDir dir;
  // Files that only look similar are never touched.
  const std::vector<std::string> strangers = {"bridge-notatime.log",
                                              "other-2020-01-01T00-00-00.000.log",
                                              "bridge-2020-01-01T00-00-00.000.txt", "bridge.txt"};
  for (const auto& name : strangers)
    logtest::WriteAll(dir / name, "x");
  // An older rotated file of the same log counts towards the limit.
  logtest::WriteAll(dir / "bridge-2020-01-01T00-00-00.000.log", "old");

  const std::string entry = Entry(0);
  RotatingFileWriter writer({dir / "bridge.log", entry.size(), c.maxBackups, SteppingClock(1s)});
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(writer.Write(Entry(i)).ok());  // five rotations
  writer.Close();

  std::vector<std::string> rotated;
  for (const auto& name : FileNames(dir.path())) {
    if (name.starts_with("bridge-20") && name.ends_with(".log"))
      rotated.push_back(name);
  }
  const std::vector<std::string> all = {
      "bridge-2020-01-01T00-00-00.000.log", "bridge-2025-10-27T14-03-09.123.log",
      "bridge-2025-10-27T14-03-10.123.log", "bridge-2025-10-27T14-03-11.123.log",
      "bridge-2025-10-27T14-03-12.123.log", "bridge-2025-10-27T14-03-13.123.log"};
  ASSERT_EQ(rotated.size(), c.expectedRotated);
  // The fixed-width time stamps make name order equal time order, so the newest files are the tail
  // of the sorted list.
  EXPECT_EQ(rotated, std::vector<std::string>(all.end() - c.expectedRotated, all.end()));
  for (const auto& name : strangers)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(ReadAll(dir / "bridge.log"), Entry(5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetentionTest,
    testing::Values(RetentionCase{"KeepTwo", 2, 2}, RetentionCase{"KeepOne", 1, 1},
                    RetentionCase{"ZeroKeepsAll", 0, 6}, RetentionCase{"MoreThanExist", 10, 6}),
    [](const testing::TestParamInfo<RetentionCase>& info) { return info.param.name; });

TEST(RotatingFileWriterTest, RotationsWithinOneMillisecondKeepEveryFile) {
  ScratchDir dir;
  const std::string entry = Entry(0);
  // A clock that never moves gives every rotation the same millisecond, and each later name is
  // bumped by 1 ms (.123, .124, .125), so no rotated file overwrites another.
  RotatingFileWriter writer({dir / "bridge.log", entry.size(), 0, SteppingClock(0ms)});
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(writer.Write(Entry(i)).ok());
  writer.Close();
  EXPECT_THAT(
      FileNames(dir.path()),
      ElementsAre("bridge-2025-10-27T14-03-09.123.log", "bridge-2025-10-27T14-03-09.124.log",
                  "bridge-2025-10-27T14-03-09.125.log", "bridge.log"));
  EXPECT_EQ(ReadAll(dir / "bridge-2025-10-27T14-03-09.123.log"), Entry(0));
  EXPECT_EQ(ReadAll(dir / "bridge-2025-10-27T14-03-09.125.log"), Entry(2));
}

TEST(RotatingFileWriterTest, RefusesAnEntryLargerThanTheMaximum) {
  ScratchDir dir;
  RotatingFileWriter writer({dir / "bridge.log", 10, 0, SteppingClock(1s)});
  // Eleven bytes against a limit of ten: the entry is refused with an error that mentions
  // "exceeds" and no file is made.
  const auto refused = writer.Write("01234567890");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("exceeds"));
  // An entry exactly at the limit is accepted, and the writer stays usable after a refusal.
  ASSERT_TRUE(writer.Write("0123456789").ok());
  writer.Close();
  EXPECT_THAT(FileNames(dir.path()), ElementsAre("bridge.log"));
  EXPECT_EQ(ReadAll(dir / "bridge.log"), "0123456789");
}

TEST(RotatingFileWriterTest, ZeroMaximumMeansOneHundredMebibytes) {
  ScratchDir dir;
  // A zero limit selects kDefaultMaxBytes, so 4 MiB in two writes stays in one file.
  RotatingFileWriter writer({dir / "bridge.log", 0, 0, SteppingClock(1s)});
  const std::string big(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(writer.Write(big).ok());
  ASSERT_TRUE(writer.Write(big).ok());
  writer.Close();
  EXPECT_THAT(FileNames(dir.path()), ElementsAre("bridge.log"));
  EXPECT_EQ(fs::file_size(dir / "bridge.log"), 2 * big.size());
  EXPECT_EQ(RotationSettings::kDefaultMaxBytes, 100u * 1048576u);
}

TEST(RotatingFileWriterTest, CreatesAMissingFileAndReportsAnUnwritableOne) {
  ScratchDir dir;
  // An empty clock is enough here because no write comes near the limit.
  RotatingFileWriter created({dir / "new.log", 100, 0, {}});
  ASSERT_TRUE(created.Write("x\n").ok());
  created.Close();
  EXPECT_EQ(ReadAll(dir / "new.log"), "x\n");

  // A folder that does not exist makes the write fail.
  RotatingFileWriter missing({dir / "nofolder" / "new.log", 100, 0, {}});
  EXPECT_FALSE(missing.Write("x\n").ok());
}

TEST(RotatingFileWriterTest, AWriterFollowsTheFileWhenAnotherRotatedOrRemovedIt) {
  // Two writers on one file, as the crash supervisor and its child have.
  ScratchDir dir;
  const std::string entry = Entry(0);
  // The supervisor's limit of 100 entries keeps it from rotating; the child rotates after two
  // entries.
  RotatingFileWriter supervisor({dir / "bridge.log", 100 * entry.size(), 0, SteppingClock(1s)});
  RotatingFileWriter child({dir / "bridge.log", 2 * entry.size(), 0, SteppingClock(1s)});
  ASSERT_TRUE(supervisor.Write("Starting\n").ok());
  ASSERT_TRUE(child.Write(Entry(1)).ok());
  // The file already holds "Starting" and Entry(1), so adding Entry(2) would pass two entries; the
  // child rotates first.
  ASSERT_TRUE(child.Write(Entry(2)).ok());  // rotates
  // The supervisor's next line lands in the new file the child started, not in the renamed one.
  ASSERT_TRUE(supervisor.Write("Critical error!\n").ok());
  EXPECT_EQ(ReadAll(dir / "bridge.log"), Entry(2) + "Critical error!\n");
  // The child counts the supervisor's line too: this entry would take the file past its limit.
  ASSERT_TRUE(child.Write(Entry(3)).ok());
  EXPECT_EQ(ReadAll(dir / "bridge.log"), Entry(3));

#ifndef _WIN32
  // Windows keeps a removed file under its name until the last writer closes it, so there
  // the writers go on appending to it; POSIX frees the name at once.
  fs::remove(dir / "bridge.log");
  // After the file is deleted under it, the writer's next write recreates the file under its name.
  ASSERT_TRUE(supervisor.Write("Restarting bridge service\n").ok());
  EXPECT_EQ(ReadAll(dir / "bridge.log"), "Restarting bridge service\n");
#endif
  supervisor.Close();
  child.Close();
  EXPECT_THAT(FileNames(dir.path()),
              ElementsAre("bridge-2025-10-27T14-03-09.123.log",
                          "bridge-2025-10-27T14-03-10.123.log", "bridge.log"));
  // The second rotation took the child's second clock read, one second after kStart.
  EXPECT_EQ(ReadAll(dir / "bridge-2025-10-27T14-03-10.123.log"), Entry(2) + "Critical error!\n");
}

}  // namespace
}  // namespace logging
