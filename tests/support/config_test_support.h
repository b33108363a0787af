#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/capturing_sink.h"
#include "support/env_vars.h"
#include "support/scratch_dir.h"

// Scratch folders, files, environment and logging helpers for the configuration tests.
namespace configtest {

// Names in the folder come as text, which is how the configuration functions take paths.
class ScratchDir : public testsupport::ScratchDir {
 public:
  ScratchDir() : testsupport::ScratchDir("rez-configtest") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteAll(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned PermissionBits(const std::filesystem::path& file) {
  struct stat st {};
  ::stat(file.string().c_str(), &st);
  return st.st_mode & 07777;
}

// Sets (or clears, with nullopt) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      previous_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      testsupport::SetEnvVar(name_, *value);
    } else {
      testsupport::UnsetEnvVar(name_);
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

using testsupport::CapturingLogger;

// Fixtures lie next to the configuration tests.
inline std::string FixturePath(const std::string& name) {
  return (std::filesystem::path(REZ_SOURCE_DIR) / "tests/unit/bridge/config/fixtures" / name)
      .string();
}

}  // namespace configtest
