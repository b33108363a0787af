/*
 * Checks that TailLog returns the last part of a log file as a byte count of 80 per requested
 * line, or the whole file when it is smaller. Zero lines give an empty result, and a missing file
 * gives an error that names its path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "log/logs.h"
#include "log_test_files.h"

namespace logging {
namespace {

using logtest::ScratchDir;

// Cycling digits make neighbouring bytes differ, so a cut one byte off shows in the comparison.
std::string Numbered(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i)
    text += std::to_string(i % 10);
  return text;
}

struct TailCase {
  const char* name;
  std::size_t fileSize;
  int lines;
  std::size_t expectedSize;  // the last expectedSize bytes of the file
};

class TailLogTest : public testing::TestWithParam<TailCase> {};

TEST_P(TailLogTest, ReturnsTheLastLinesTimesEightyBytes) {
  const TailCase& c = GetParam();
  ScratchDir dir;
  const std::string content = Numbered(c.fileSize);
  logtest::WriteAll(dir / "bridge.log", content);
  // Three lines ask for 3 × 80 = 240 bytes; a 241-byte file loses only its first byte.
  const auto tail = TailLog((dir / "bridge.log").string(), c.lines);
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  EXPECT_EQ(*tail, content.substr(content.size() - c.expectedSize));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLogTest,
    testing::Values(TailCase{"SmallFileWhole", 100, 5000, 100},
                    TailCase{"LargerFileTail", 1000, 3, 240}, TailCase{"ExactlyWant", 240, 3, 240},
                    TailCase{"OneByteOver", 241, 3, 240}, TailCase{"ShortFile", 5, 1, 5},
                    TailCase{"EmptyFile", 0, 10, 0}, TailCase{"NoLines", 100, 0, 0}),
    [](const testing::TestParamInfo<TailCase>& info) { return info.param.name; });

TEST(TailLogErrorTest, MissingFileReportsTheError) {
  ScratchDir dir;
  const std::string path = (dir / "missing.log").string();
  // Even with a large line count, a missing file must report an error that includes its path.
  const auto tail = TailLog(path, 5000);
  ASSERT_FALSE(tail.ok());
  EXPECT_THAT(tail.error().message(), testing::HasSubstr(path));
}

}  // namespace
}  // namespace logging
