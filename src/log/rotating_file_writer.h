#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "log/log_files.h"
#include "log/log_output_writer.h"

namespace logging {

struct RotationSettings {
  static constexpr std::uint64_t kDefaultMaxBytes = 100ull * 1024 * 1024;

  std::filesystem::path file;
  // Largest size the file may reach; 0 means kDefaultMaxBytes.
  std::uint64_t maxBytes = 0;
  // Rotated files kept after a rotation, oldest deleted first; 0 keeps all.
  int maxBackups = 0;
  // Source of rotation times; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The name a log file is given when rotated at `when`: "<stem>-2025-10-27T14-03-09.123<ext>"
// in the same folder, the time in UTC.
std::filesystem::path RotatedLogName(const std::filesystem::path& file,
                                     std::chrono::system_clock::time_point when);

// Appends to a log file and rotates it by size. Thread-safe. Several writers, also in several
// processes, may share one file: a writer whose file was rotated or removed by another moves on
// to the file that the path names now.
class RotatingFileWriter final : public LogOutputWriter {
 public:
  explicit RotatingFileWriter(RotationSettings settings);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Rotates first when bytes would take the file over the maximum size; refuses bytes that
  // are larger than the maximum size on their own.
  base::Result<std::size_t> Write(std::string_view bytes) override;
  base::Error Close() override;

 private:
  // True when the path still names the file this writer has open; then takes the file's size
  // from there, since other writers may append to it too.
  bool followOpenFile();
  void rememberOpenFile();
  base::Error openForWrite(std::size_t length);
  base::Error openAppend();
  base::Error rotate();
  void removeOldBackups();
  std::uint64_t maxBytes() const;

  const RotationSettings settings_;
  std::mutex mutex_;
  FilePtr file_;
  std::uint64_t openDevice_ = 0;
  std::uint64_t openInode_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace logging
