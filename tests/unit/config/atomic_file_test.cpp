/*
 * Checks that WriteFileAtomically either replaces a file's whole content or leaves the previous
 * file as it was, with each test in its own scratch folder. Besides file modes, symbolic links and
 * error text, it forces failures in a forked child by setting a file size limit there. A child
 * killed in the middle of a write leaves a real temporary file behind. The last test uses that
 * leftover to check that the next write removes abandoned temporaries of the same file but keeps
 * locked or foreign ones.
 */
#include "config/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config_test_support.h"

namespace config {
namespace {

using configtest::PermissionBits;
using configtest::ReadAll;
using configtest::ScratchDir;
using configtest::WriteAll;

// Counts every entry, hidden ones included, so a count of 1 after a write shows that no temporary
// was left beside the target.
std::size_t entriesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(WriteFileAtomically, NewFileGets0644WhateverTheUmask) {
  ScratchDir dir;
  // A umask of 077 would strip the group and other bits from a plain create, so getting 0644 shows
  // the mode is set explicitly. The old mask is restored before any assertion can return.
  const mode_t old = ::umask(077);
  const base::Error err = WriteFileAtomically(dir / "new.json", "{}");
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(dir / "new.json"), "{}");
  EXPECT_EQ(PermissionBits(dir / "new.json"), 0644u);
}

TEST(WriteFileAtomically, ReplacesContentAndKeepsPermissionBits) {
  ScratchDir dir;
  WriteAll(dir / "c.json", std::string(5000, 'x'));
  ::chmod((dir / "c.json").c_str(), 0600);
  // Shrinking 5000 bytes to "short" shows that no tail of the old content survives, and the 0600
  // mode must carry over to the replacement.
  ASSERT_FALSE(WriteFileAtomically(dir / "c.json", "short"));
  EXPECT_EQ(ReadAll(dir / "c.json"), "short");
  EXPECT_EQ(PermissionBits(dir / "c.json"), 0600u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomically, WritesThroughASymbolicLink) {
  ScratchDir dir;
  WriteAll(dir / "real.json", "old");
  std::filesystem::create_symlink("real.json", dir.path() / "link.json");
  ASSERT_FALSE(WriteFileAtomically(dir / "link.json", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.json"));
  EXPECT_EQ(ReadAll(dir / "real.json"), "new");
}

TEST(WriteFileAtomically, MissingFolderIsAnError) {
  ScratchDir dir;
  const base::Error err = WriteFileAtomically(dir / "none/c.json", "{}");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("none/c.json"), std::string::npos);
}

// Runs a write of `size` bytes in a child whose file size limit is 64 KiB. With the size signal
// ignored the write fails; with its default action the child is killed in the middle of it.
int writeInLimitedChild(const std::string& path, std::size_t size, bool killOnLimit) {
  // The limits are set only in the child, so the test process keeps its own. _exit skips the exit
  // handlers that fork copied from the parent. Exit code 3 marks a reported failure and 0 a
  // success, and the raw wait status is returned for the WIF macros.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, killOnLimit ? SIG_DFL : SIG_IGN);
    // Core dumps are turned off so that a child killed by SIGXFSZ writes no core file.
    struct rlimit noCore {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct rlimit limit {
      64 * 1024, 64 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const base::Error err = WriteFileAtomically(path, std::string(size, 'n'));
    ::_exit(err ? 3 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(WriteFileAtomically, FailedWriteLeavesThePreviousFileAndNoLeftovers) {
  ScratchDir dir;
  const std::string previous = R"({"links": []})";
  WriteAll(dir / "c.json", previous);
  // 1 MiB is far past the 64 KiB limit. With SIGXFSZ ignored, the oversize write returns an error
  // instead of killing the child.
  const int status = writeInLimitedChild(dir / "c.json", 1 << 20, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the write reported its failure
  EXPECT_EQ(ReadAll(dir / "c.json"), previous);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomically, WriterKilledMidwayLeavesThePreviousFile) {
  ScratchDir dir;
  const std::string previous = R"({"links": []})";
  WriteAll(dir / "c.json", previous);
  const int status = writeInLimitedChild(dir / "c.json", 1 << 20, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // There is no folder count here, because the killed child cannot remove its temporary, as the
  // next test relies on.
  EXPECT_EQ(ReadAll(dir / "c.json"), previous);
}

std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, AbandonedTemporaryFilesOfTheSameFileAreRemoved) {
  ScratchDir dir;
  WriteAll(dir / "c.json", "{}");
  // A real leftover: a writer killed in the middle of its write.
  const int status = writeInLimitedChild(dir / "c.json", 1 << 20, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(temporariesIn(dir.path()).size(), 1u);

  // Ab12Cd is an abandoned temporary of c.json and must be removed. The other file's temporary
  // must stay, and so must not.mine, whose suffix is not in the temporary-name form.
  WriteAll(dir / ".c.json.tmp-Ab12Cd", "left by an older run");
  WriteAll(dir / ".other.json.tmp-Ab12Cd", "another file's");
  WriteAll(dir / ".c.json.tmp-not.mine", "not a temporary name");
  // A write still under way holds its lock.
  WriteAll(dir / ".c.json.tmp-LIVE01", "being written");
  const int live = ::open((dir / ".c.json.tmp-LIVE01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  // The exclusive flock stands for a writer still at work, and the cleanup has to leave a locked
  // temporary alone. The descriptor is closed only after the write has returned.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_FALSE(WriteFileAtomically(dir / "c.json", "new"));
  ::close(live);
  EXPECT_EQ(ReadAll(dir / "c.json"), "new");
  // The killed child's temporary and Ab12Cd are gone, and only the three names that must survive
  // remain.
  EXPECT_EQ(temporariesIn(dir.path()), (std::vector<std::string>{
                                           ".c.json.tmp-LIVE01",
                                           ".c.json.tmp-not.mine",
                                           ".other.json.tmp-Ab12Cd",
                                       }));
}

}  // namespace
}  // namespace config
