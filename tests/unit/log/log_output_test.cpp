/*
 * Checks where log output goes and that lines written there reach the file. ChooseLogLocations
 * picks the folder and default file for console and service runs. LogOutput.Update takes optional
 * settings and either opens a configured or default file or falls back to "console". Path reports
 * the choice. A LogWriter bound to the output writes through whichever file is current until
 * Close. The last test drives the process-wide pair LoggerUpdate and NewLogger and checks the
 * written line against kLinePattern.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "log/log_output.h"
#include "log/log_writer.h"
#include "log/logs.h"
#include "log_test_files.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using logtest::ReadAll;
using logtest::ScratchDir;

// Captures the level letter, the category (lazily, so the first ") " ends it) and the text. "[
// 123][0-9]" accepts the space-padded day such as " 7" as well as days 10 to 31.
const std::regex kLinePattern(
    R"(^\[([ie])\] [A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \((.*?)\) (.*)$)");

// The console flag is passed straight into LogSettings.console; the table's disable column reaches
// it through this parameter.
LogSettings settingsFor(std::string logFile, bool console = false) {
  LogSettings settings;
  settings.file = std::move(logFile);
  settings.console = console;
  return settings;
}

TEST(ChooseLogLocationsTest, ConsoleRunUsesTheWorkingDirectory) {
  // A run that is not a service ignores the cache directory entirely, even a nonexistent one, and
  // uses the lower-case file name in ".".
  const LogLocations locations = ChooseLogLocations(false, fs::path("/nonexistent/cache"));
  EXPECT_EQ(locations.directory, fs::path("."));
  EXPECT_EQ(locations.defaultFile, fs::path(".") / "rezaridezur.log");
}

TEST(ChooseLogLocationsTest, ServiceRunUsesTheCacheDirectoryAndCreatesTheFolder) {
  ScratchDir cache;
  // A service run nests two folders under the cache directory, creates them, and uses a
  // differently cased default file name.
  const LogLocations locations = ChooseLogLocations(true, cache.path());
  const fs::path folder = cache.path() / "Vocly" / "Vocly Bridge";
  EXPECT_EQ(locations.directory, folder);
  EXPECT_EQ(locations.defaultFile, folder / "RezarIdezur.log");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(ChooseLogLocationsTest, ServiceRunWithoutUsableCacheDirectoryUsesTheWorkingDirectory) {
  ScratchDir scratch;
  logtest::WriteAll(scratch / "file", "not a folder");
  // Both an absent cache directory and one that names a plain file make the service run fall back
  // to "." with the service's file name.
  for (const std::optional<fs::path>& cache :
       {std::optional<fs::path>(), std::optional<fs::path>(scratch / "file")}) {
    const LogLocations locations = ChooseLogLocations(true, cache);
    EXPECT_EQ(locations.directory, fs::path("."));
    EXPECT_EQ(locations.defaultFile, fs::path(".") / "RezarIdezur.log");
  }
}

// A configured file choice and the path LogOutput should settle on for it.
struct OutputCase {
  const char* name;
  // Configured log_file relative to the scratch folder (absolute when it starts with '/'),
  // or null for no configuration.
  const char* logFile;
  bool disable;
  // Expected path relative to the scratch folder, or "console".
  const char* expected;
};

class LogOutputChoiceTest : public testing::TestWithParam<OutputCase> {};

TEST_P(LogOutputChoiceTest, ChoosesAndWrites) {
  const OutputCase& c = GetParam();
  ScratchDir scratch;
  fs::create_directories(scratch / "adir");
  LogOutput output({scratch.path(), scratch / "default.log"});

  std::optional<LogSettings> config;
  if (c.logFile != nullptr) {
    std::string file = c.logFile;
    // A leading '/' is rewritten to lie inside the scratch folder, so "absolute" cases exercise
    // absolute paths without touching the real root.
    if (!file.empty() && file[0] == '/')
      file = (scratch.path() / file.substr(1)).string();
    config = settingsFor(file, c.disable);
  }
  // With no configuration Update must use the default file given to the LogOutput constructor.
  output.Update(config);

  const std::string expected = std::string(c.expected) == "console"
                                   ? std::string("console")
                                   : (scratch.path() / c.expected).string();
  // ASSERT, because a console choice ends the test early and a file choice is read back below.
  ASSERT_EQ(output.Path(), expected);
  if (expected == "console")
    return;

  LogWriter writer("Bridge", output);
  ASSERT_TRUE(writer.Write("hello\n").ok());
  // Close before reading so everything written has reached the file.
  output.Close();
  std::smatch match;
  const std::string text = ReadAll(expected);
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[i\] .* \(Bridge\) hello\n)"))) << text;
}

// Paths are cleaned, so "./adir/../adir//chosen.log" ends as adir/chosen.log. A missing folder, a
// directory or an empty name falls back to the default file, and a disabled configuration selects
// the console.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogOutputChoiceTest,
    testing::Values(OutputCase{"NoConfiguration", nullptr, false, "default.log"},
                    OutputCase{"Disabled", "/chosen.log", true, "console"},
                    OutputCase{"Relative", "chosen.log", false, "chosen.log"},
                    OutputCase{"RelativeCleaned", "./adir/../adir//chosen.log", false,
                               "adir/chosen.log"},
                    OutputCase{"Absolute", "/adir/chosen.log", false, "adir/chosen.log"},
                    OutputCase{"MissingFolder", "/missing/chosen.log", false, "default.log"},
                    OutputCase{"Directory", "/adir", false, "default.log"},
                    OutputCase{"Empty", "", false, "default.log"}),
    [](const testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

// When the default file cannot be opened the output goes to the console, and a configured file in
// a folder that does not exist ("adir" is not created here) also ends on the console.
TEST(LogOutputTest, UnusableDefaultFileFallsBackToConsole) {
  ScratchDir scratch;
  LogOutput output({scratch.path(), scratch / "missing" / "default.log"});
  output.Update(std::nullopt);
  EXPECT_EQ(output.Path(), "console");
  output.Update(settingsFor((scratch / "adir" / "x.log").string()));
  EXPECT_EQ(output.Path(), "console");
}

TEST(LogOutputTest, SwitchingClosesTheOldFileAndLaterLinesGoToTheNewOne) {
  ScratchDir scratch;
  LogOutput output({scratch.path(), scratch / "default.log"});
  // The writer is created before the first Update and still follows each later switch of file.
  LogWriter writer("REST", output);
  output.Update(std::nullopt);
  ASSERT_TRUE(writer.Write("first\n").ok());
  output.Update(settingsFor("other.log"));
  ASSERT_TRUE(writer.Write("[e] second\n").ok());
  output.Close();
  // After Close every write fails and nothing of it reaches either file.
  EXPECT_FALSE(writer.Write("dropped\n").ok());

  const std::string first = ReadAll(scratch / "default.log");
  const std::string second = ReadAll(scratch / "other.log");
  EXPECT_THAT(first, testing::EndsWith(" (REST) first\n"));
  // The "[e] " marker moved to the front leaves its blank behind, hence two spaces before
  // "second".
  EXPECT_THAT(second, testing::EndsWith(" (REST)  second\n"));
  EXPECT_THAT(second, testing::StartsWith("[e] "));
  // Linux builds end lines with a bare line feed.
  EXPECT_EQ((first + second).find('\r'), std::string::npos);
  EXPECT_EQ((first + second).find("dropped"), std::string::npos);
}

// maxSizeMb and maxBackups given as settings must reach the rotating writer as a 1 MiB limit and
// one kept rotated file.
TEST(LogOutputTest, ConfiguredSizeAndBackupsReachTheRotatingWriter) {
  ScratchDir scratch;
  LogOutput output({scratch.path(), scratch / "default.log"});
  LogSettings settings = settingsFor("app.log");
  settings.maxSizeMb = 1;
  settings.maxBackups = 1;
  output.Update(settings);
  LogWriter writer("Bridge", output);
  // Lines of about 0.4 MiB: the third and fifth start a new file; one rotated file is kept.
  const std::string text(400 * 1024, 'x');
  // Each line is 400 KiB plus a line feed, so two fit in 1 MiB and the third would pass it. The
  // file therefore rotates before lines three and five, and app.log ends holding only line five.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(writer.Write(text + "\n").ok());
  output.Close();
  const auto names = logtest::FileNames(scratch.path());
  // Sorted names put the rotated file first because '-' sorts before '.', so "app-..." comes
  // before "app.log".
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names[1], "app.log");
  EXPECT_THAT(names[0], testing::MatchesRegex(R"(app-[0-9-]+T[0-9-]+\.[0-9]+\.log)"));
  EXPECT_EQ(logtest::SplitLines(ReadAll(scratch / "app.log")).size(), 1u);
}

// The process-wide loggers follow LoggerUpdate.
TEST(LoggerUpdateTest, ProcessOutputFollowsTheConfiguration) {
  ScratchDir scratch;
  const LogSettings console = settingsFor("", true);
  // Settings with the console flag send the process-wide output to the console whatever file they
  // name.
  LoggerUpdate(console);
  EXPECT_EQ(CurrentLogPath(), "console");

  const LogSettings file = settingsFor((scratch / "bridge.log").string());
  LoggerUpdate(file);
  EXPECT_EQ(CurrentLogPath(), (scratch / "bridge.log").string());
  // NewLogger makes a logger for the category given, writing to the file chosen by the last
  // LoggerUpdate.
  NewLogger("Link #0:Vocly").Println("[e]", "boom");

  // Leave the scratch file before it is removed.
  LoggerUpdate(console);
  const std::string text = ReadAll(scratch / "bridge.log");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"((\[e\] .*) \(Link #0:Vocly\)  boom\n)")))
      << text;
  // The final line feed is dropped because "." in std::regex does not match it and regex_match
  // must cover the whole string.
  EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - 1), kLinePattern)) << text;
}

}  // namespace
}  // namespace logging
