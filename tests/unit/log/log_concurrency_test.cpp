/*
 * Stresses the log writers from several threads and then checks that each entry landed once,
 * whole, on its own line. One test has writers log through LogOutput while another thread keeps
 * switching it between three files and its default file. The other test has the same writers fill
 * a RotatingFileWriter small enough to rotate often. Both tests share ExpectEveryLineOnceAndWhole,
 * which matches every line of every file against a pattern that captures the writer and entry
 * numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_output.h"
#include "log/log_writer.h"
#include "log/rotating_file_writer.h"
#include "log_test_files.h"
#include "support/latch.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using logtest::ReadAll;
using logtest::ScratchDir;
using logtest::SplitLines;

constexpr int kWriters = 4;
const std::string kPayload(60, '#');

std::string EntryText(int writer, int n) {
  return "w" + std::to_string(writer) + " n" + std::to_string(n) + " " + kPayload + "\n";
}

// Checks that every line of every file in folder is one whole entry and that each writer's
// entries 0..written-1 appear exactly once. Returns the number of files holding lines.
int ExpectEveryLineOnceAndWhole(const fs::path& folder, const std::vector<int>& written,
                                const std::regex& pattern) {
  // Maps each (writer, entry) pair to the number of times it was seen. A line that does not match
  // the whole pattern was cut or merged with another write, so it is reported but not counted.
  std::map<std::pair<int, int>, int> seen;
  int filesWithLines = 0;
  for (const auto& name : logtest::FileNames(folder)) {
    const std::string text = ReadAll(folder / name);
    if (!text.empty())
      ++filesWithLines;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
    for (const auto& line : SplitLines(text)) {
      std::smatch match;
      if (!std::regex_match(line, match, pattern)) {
        ADD_FAILURE() << "split or mixed line in " << name << ": " << line;
        continue;
      }
      ++seen[{std::stoi(match[1]), std::stoi(match[2])}];
    }
  }
  std::size_t expectedTotal = 0;
  for (int w = 0; w < kWriters; ++w) {
    expectedTotal += static_cast<std::size_t>(written[w]);
    for (int n = 0; n < written[w]; ++n) {
      const auto it = seen.find({w, n});
      if (it == seen.end() || it->second != 1) {
        ADD_FAILURE() << "entry w" << w << " n" << n << " seen "
                      << (it == seen.end() ? 0 : it->second) << " times";
        return filesWithLines;
      }
    }
  }
  // Catches extra entries, whose pairs the lookup loop above never visits.
  EXPECT_EQ(seen.size(), expectedTotal);
  return filesWithLines;
}

TEST(LogOutputConcurrencyTest, SwitchingOutputsWhileWritingLosesAndSplitsNoLine) {
  ScratchDir scratch;
  LogOutput output({scratch.path(), scratch / "default.log"});
  output.Update(std::nullopt);

  const LogSettings configs[] = {{"a.log"}, {"b.log"}, {"c.log"}};

  // The switcher and the writers pace each other so that every output takes lines while
  // the writers keep racing the next switch: each writer writes at most kLinesPerSwitch lines
  // per output, and the switcher moves on once kWriters lines have landed.
  constexpr int kSwitches = 120;
  constexpr int kLinesPerSwitch = 5;
  std::atomic<int> switches{0};
  std::atomic<bool> switchingDone{false};
  std::atomic<int> totalWritten{0};
  std::atomic<bool> stalled{false};
  // The switcher starts only after every writer has written once, so the first lines go to the
  // default file chosen by Update(std::nullopt) above.
  testsupport::Latch writersStarted(kWriters);
  std::vector<int> written(kWriters, 0);
  std::vector<int> failed(kWriters, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Spins with yield until the condition holds. Past the 60-second deadline it sets stalled
  // instead, which ends every loop so the threads can be joined and the test fails rather than
  // hangs.
  auto waitUntil = [&](auto condition) {
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        stalled = true;
        return;
      }
      std::this_thread::yield();
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        LogWriter writer("Writer " + std::to_string(w), output);
        int seenSwitches = 0;
        int linesSinceSwitch = 0;
        for (int n = 0; !switchingDone && !stalled; ++n) {
          if (writer.Write(EntryText(w, n)).ok()) {
            ++written[w];
          } else {
            ++failed[w];
          }
          ++totalWritten;
          if (n == 0)
            writersStarted.count_down();
          if (++linesSinceSwitch >= kLinesPerSwitch) {
            // Checking switchingDone as well keeps a writer from waiting for a switch that never
            // comes after the last one.
            waitUntil([&] { return switches.load() != seenSwitches || switchingDone.load(); });
            seenSwitches = switches.load();
            linesSinceSwitch = 0;
          }
        }
      });
    }
    threads.emplace_back([&] {
      writersStarted.wait();
      for (int i = 0; i < kSwitches && !stalled; ++i) {
        // The choices cycle through 0 to 3, meaning the three named files and then the default, so
        // 120 switches make 30 full cycles.
        const int choice = i % 4;
        output.Update(choice == 3 ? std::nullopt : std::optional(configs[choice]));
        // Waiting for kWriters more lines after each switch makes the new output take lines before
        // the next switch.
        const int target = totalWritten.load() + kWriters;
        ++switches;
        waitUntil([&] { return totalWritten.load() >= target; });
      }
      switchingDone = true;
    });
  }
  // The jthreads joined at the end of the block above, so written and failed no longer change.
  output.Close();

  EXPECT_THAT(failed, testing::Each(0));
  // The backreference \1 requires the writer number in the (Writer N) prefix to match the one in
  // the body, so a line whose prefix and body come from different writers fails.
  const std::regex pattern(
      R"(\[i\] [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} )"
      R"(\(Writer ([0-9])\) w\1 n([0-9]+) #{60})");
  ASSERT_FALSE(stalled) << "writers made no progress";
  // Every output took lines: a.log, b.log, c.log and the default file.
  EXPECT_EQ(ExpectEveryLineOnceAndWhole(scratch.path(), written, pattern), 4);
}

TEST(RotatingFileWriterConcurrencyTest, RotationUnderConcurrentWritesKeepsEveryLine) {
  ScratchDir scratch;
  // Room for about 30 entries per file: many rotations, all rotated files kept.
  RotatingFileWriter writer({scratch / "bridge.log", 2000, 0, {}});
  // 4 writers × 400 entries gives 1600 entries of 67 to 69 bytes each, which fill more than 50
  // files.
  constexpr int kLines = 400;
  std::vector<int> written(kWriters, 0);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 0; n < kLines; ++n) {
          if (writer.Write(EntryText(w, n)).ok())
            ++written[w];
        }
      });
    }
  }
  writer.Close();
  EXPECT_THAT(written, testing::Each(kLines));
  for (const auto& name : logtest::FileNames(scratch.path())) {
    // No file goes past the limit, and the line check below shows that rotation never splits an
    // entry across files.
    EXPECT_LE(fs::file_size(scratch / name), 2000u) << name;
  }
  ExpectEveryLineOnceAndWhole(scratch.path(), written, std::regex(R"(w([0-9]) n([0-9]+) #{60})"));
}

}  // namespace
}  // namespace logging
