/*
 * Appends log bytes to one file and renames it to a time-stamped sibling once the next write would
 * pass the size limit, then prunes the oldest renamed files. Write holds the mutex for the whole
 * sequence. It checks that the path still names the open file by device and inode (volume and file
 * index on Windows) and reopens if not. It then opens or rotates as the size demands, and writes.
 * size_ tracks the file's length and is refreshed from disk whenever the open file is confirmed,
 * so appends from other processes are counted.
 */
#include "log/rotating_file_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log_time.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace logging {
namespace {

namespace fs = std::filesystem;

// "2025-10-27T14-03-09.123": digits everywhere except the fixed separators.
bool isRotationTime(std::string_view text) {
  // Each '0' in the shape stands for any digit and every other character must match exactly, so
  // "2025-10-27T14-03-09.123" passes and "2025-10-27 14-03-09.123" does not.
  constexpr std::string_view kShape = "0000-00-00T00-00-00.000";
  if (text.size() != kShape.size())
    return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i])
      return false;
  }
  return true;
}

}  // namespace

// For "logs/bridge.log" and a time rendered as "2025-10-27T14-03-09.123", the result is
// "logs/bridge-2025-10-27T14-03-09.123.log"; a file without extension gets no suffix.
fs::path RotatedLogName(const fs::path& file, std::chrono::system_clock::time_point when) {
  fs::path name = file.stem();
  name += "-";
  name += RotationTime(when);
  name += file.extension();
  return file.parent_path() / name;
}

RotatingFileWriter::RotatingFileWriter(RotationSettings settings)
    : settings_(std::move(settings)) {}

RotatingFileWriter::~RotatingFileWriter() {
  Close();
}

std::uint64_t RotatingFileWriter::maxBytes() const {
  return settings_.maxBytes == 0 ? RotationSettings::kDefaultMaxBytes : settings_.maxBytes;
}

base::Result<std::size_t> RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t length = bytes.size();
  // A single entry larger than the limit could not fit even in a fresh file, so it is refused
  // before any file is opened or rotated.
  if (length > maxBytes()) {
    return base::Errorf("log entry of {} bytes exceeds the maximum log file size of {} bytes",
                        length, maxBytes());
  }
  if (file_ && !followOpenFile()) {
    // Another process sharing the log (the crash supervisor and its child) rotated or removed
    // it; lines written to the old file would be lost from the current log.
    file_.reset();
  }
  if (!file_) {
    if (base::Error error = openForWrite(length))
      return error;
  } else if (size_ + length > maxBytes()) {
    if (base::Error error = rotate())
      return error;
  }
  // errno is cleared so that a short write that sets no error is reported as EIO rather than with
  // a stale code.
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, length, file_.get());
  size_ += written;
  if (written < length) {
    const std::error_code code(errno != 0 ? errno : EIO, std::generic_category());
    return base::Error("write " + PathToUtf8(settings_.file) + ": " + code.message(), code);
  }
  return written;
}

base::Error RotatingFileWriter::Close() {
  std::lock_guard lock(mutex_);
  if (!file_)
    return {};
  // release hands the FILE to fclose, so file_ no longer owns it. file_ is empty afterwards even
  // when fclose fails, and the next Write opens the file again.
  if (std::fclose(file_.release()) != 0) {
    return base::Error("close " + PathToUtf8(settings_.file) + ": failed");
  }
  return {};
}

base::Error RotatingFileWriter::openForWrite(std::size_t length) {
  std::error_code code;
  const std::uint64_t existing = fs::file_size(settings_.file, code);
  if (!code && existing + length > maxBytes())
    return rotate();
  return openAppend();
}

#ifdef _WIN32
namespace {

// The volume and file index name a file on Windows as device and inode do on POSIX.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
};

bool identify(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return true;
}

}  // namespace

// Opens the path only for its attributes, sharing read, write and delete so other writers are not
// blocked. It then compares volume and file index with those remembered at open.
bool RotatingFileWriter::followOpenFile() {
  HANDLE named = CreateFileW(settings_.file.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE)
    return false;
  FileIdentity identity;
  const bool known = identify(named, identity);
  CloseHandle(named);
  if (!known || identity.volume != openDevice_ || identity.index != openInode_)
    return false;
  size_ = identity.size;
  return true;
}

void RotatingFileWriter::rememberOpenFile() {
  FileIdentity identity;
  // The CRT descriptor is turned into its Windows handle so the identity is that of the file
  // actually opened, not of whatever the path names by now.
  if (identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_.get()))), identity)) {
    openDevice_ = identity.volume;
    openInode_ = identity.index;
  }
}
#else
// A failed stat (path removed) or a different device or inode (path renamed and recreated) means
// this writer's file is no longer the log.
bool RotatingFileWriter::followOpenFile() {
  struct stat named {};
  if (::stat(settings_.file.c_str(), &named) != 0 || named.st_dev != openDevice_ ||
      named.st_ino != openInode_) {
    return false;
  }
  size_ = static_cast<std::uint64_t>(named.st_size);
  return true;
}

void RotatingFileWriter::rememberOpenFile() {
  struct stat opened {};
  if (::fstat(::fileno(file_.get()), &opened) == 0) {
    openDevice_ = opened.st_dev;
    openInode_ = opened.st_ino;
  }
}
#endif

base::Error RotatingFileWriter::openAppend() {
  base::Error error;
  file_ = OpenSharedAppend(settings_.file, error);
  if (error)
    return error;
  rememberOpenFile();
  std::error_code code;
  const std::uint64_t existing = fs::file_size(settings_.file, code);
  size_ = code ? 0 : existing;
  return {};
}

base::Error RotatingFileWriter::rotate() {
  file_.reset();
  std::error_code code;
  if (fs::exists(settings_.file, code)) {
    auto when = settings_.now ? settings_.now() : std::chrono::system_clock::now();
    fs::path target = RotatedLogName(settings_.file, when);
    // Two rotations within one millisecond must not overwrite the earlier rotated file.
    for (int attempt = 0; attempt < 1000 && fs::exists(target, code); ++attempt) {
      when += std::chrono::milliseconds(1);
      target = RotatedLogName(settings_.file, when);
    }
    fs::rename(settings_.file, target, code);
    if (code) {
      // The file stays in use (for example held open elsewhere); keep appending rather than
      // losing lines, and try again at the next write.
      return openAppend();
    }
  }
  // This is also reached when the file had already vanished, for instance rotated by another
  // writer; then no rename happens and a fresh file is opened.
  if (base::Error error = openAppend())
    return error;
  removeOldBackups();
  return {};
}

void RotatingFileWriter::removeOldBackups() {
  if (settings_.maxBackups <= 0)
    return;
  const std::string prefix = PathToUtf8(settings_.file.stem()) + "-";
  const std::string suffix = PathToUtf8(settings_.file.extension());
  fs::path folder = settings_.file.parent_path();
  if (folder.empty())
    folder = ".";

  // Only names of the shape "<stem>-<time stamp><ext>" are collected, so unrelated files in the
  // folder and the live log itself are left alone.
  std::vector<std::pair<std::string, fs::path>> rotated;  // rotation time, file
  std::error_code code;
  for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const std::string name = PathToUtf8(it->path().filename());
    if (name.size() < prefix.size() + suffix.size())
      continue;
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!isRotationTime(stamp))
      continue;
    rotated.emplace_back(std::move(stamp), it->path());
  }
  const auto keep = static_cast<std::size_t>(settings_.maxBackups);
  if (rotated.size() <= keep)
    return;
  // The fixed-width time stamp sorts chronologically.
  std::sort(rotated.begin(), rotated.end());
  // With maxBackups 3 and five rotated files, the sort puts the oldest first, so indexes 0 and 1
  // are removed; removal errors are ignored.
  for (std::size_t i = 0; i < rotated.size() - keep; ++i) {
    fs::remove(rotated[i].second, code);
  }
}

}  // namespace logging
