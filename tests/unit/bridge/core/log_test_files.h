/*
 * Helpers for the logging tests. ScratchDir owns a fresh temporary folder for one test and deletes
 * it afterwards, and the free functions read, write, split and list files inside it.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Scratch folders and file helpers for the logging tests.
namespace bridge::core::logtest {

class ScratchDir {
 public:
  // The steady-clock stamp plus a process-wide counter keeps names distinct even when two folders
  // are made within one clock tick.
  ScratchDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("rez-logtest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  // Removes the folder and everything in it; the error_code overload keeps a failed removal from
  // throwing out of the destructor.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted because each copy's destructor would remove the same folder.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteAll(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete once WriteAll returns.
  std::ofstream(file, std::ios::binary) << text;
}

// The lines of text, each without its line feed; a last line without one is kept too.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For example, "a\n\nb" gives a, an empty line and b; "a\n" gives only a, because the loop stops
  // when start reaches the end; empty text gives no lines.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Names of the regular files directly in folder, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file())
      names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so sorting makes comparisons repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace bridge::core::logtest
