/*
 * Reads the end of a log file. It takes the file's size, seeks to lines times 80 bytes before the
 * end when the file is longer, and returns what one read yields.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "log/log_files.h"
#include "log/logs.h"

namespace logging {

namespace {
constexpr std::uint64_t kBytesPerLine = 80;
// A short read that also failed is an error; after this much the text is still worth having.
constexpr std::size_t kUsefulBytes = 10;
}  // namespace

base::Result<std::string> TailLog(const std::string& path, int lines) {
  const std::filesystem::path file = PathFromUtf8(path);
  std::error_code code;
  const std::uint64_t size = std::filesystem::file_size(file, code);
  if (code)
    return base::Error("stat " + path + ": " + code.message(), code);

  base::Error error;
  FilePtr stream = OpenFile(file, "rb", error);
  if (error)
    return error;

  // A lines value of 0 or less asks for nothing, so the result is empty. With 50 lines and a
  // 10000-byte file, reading starts at byte 6000.
  const std::uint64_t want = lines > 0 ? static_cast<std::uint64_t>(lines) * kBytesPerLine : 0;
  std::uint64_t length = size;
  if (size > want) {
    length = want;
    if (!SeekFromStart(stream.get(), size - want)) {
      return base::Error("seek " + path + ": " + std::generic_category().message(errno));
    }
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  errno = 0;
  const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), stream.get());
  const bool failed = std::ferror(stream.get()) != 0;
  const int readErrno = errno;
  stream.reset();
  bytes.resize(read);
  // A read error after at least 10 bytes still returns the partial text; errno is saved before the
  // stream is closed so closing cannot change it.
  if (read < kUsefulBytes && failed) {
    return base::Error("read " + path + ": " + std::generic_category().message(readErrno));
  }
  return bytes;
}

}  // namespace logging
