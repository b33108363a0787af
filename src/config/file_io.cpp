/*
 * Wraps the platform's file calls in one set of helpers, so that whole-file reads and owner-only
 * creation share one code path on Windows and POSIX. It also turns errno values into errors whose
 * cause compares equal to std::errc values.
 */
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace config {
namespace {

#ifdef _WIN32
// Binary mode keeps the C runtime from translating line endings in either direction.
constexpr int kReadFlags = _O_RDONLY | _O_BINARY;
constexpr int kCreateFlags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int kOwnerOnly = _S_IREAD | _S_IWRITE;
int openFile(const std::string& path, int flags, int mode = 0) {
  return ::_open(path.c_str(), flags, mode);
}
int readSome(int fd, char* buffer, std::size_t size) {
  return ::_read(fd, buffer, static_cast<unsigned>(size));
}
int writeSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
int syncFile(int fd) {
  return ::_commit(fd);
}
int closeFile(int fd) {
  return ::_close(fd);
}
// On Windows nothing is changed after creation; the file keeps the mode _open gave it.
int restrictToOwner(int) {
  return 0;
}
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kOwnerOnly = 0600;
int openFile(const std::string& path, int flags, int mode = 0) {
  return ::open(path.c_str(), flags, mode);
}
ssize_t readSome(int fd, char* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t writeSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
int syncFile(int fd) {
  return ::fsync(fd);
}
int closeFile(int fd) {
  return ::close(fd);
}
// The creation mode passed the umask; make it exactly owner-only.
int restrictToOwner(int fd) {
  return ::fchmod(fd, 0600);
}
#endif

}  // namespace

base::Error FileError(std::string_view what, const std::string& path, int code) {
  // The generic category makes the cause compare equal to std::errc values, so an EEXIST code
  // matches std::errc::file_exists.
  const std::error_code ec(code, std::generic_category());
  return base::Error(fmt::format("{} {}: {}", what, path, ec.message()), ec);
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = openFile(path, kReadFlags);
  if (fd < 0)
    return FileError("open", path, errno);
  std::string content;
  char buffer[8192];
  for (;;) {
    const auto n = readSome(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      // errno is saved before closing, since the close could overwrite it.
      const int code = errno;
      closeFile(fd);
      return FileError("read", path, code);
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  closeFile(fd);
  return content;
}

base::Error CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  // The exclusive-create flag makes the open fail on an existing path, so a file that is already
  // there is never written to or removed below.
  const int fd = openFile(path, kCreateFlags, kOwnerOnly);
  if (fd < 0)
    return FileError("create", path, errno);
  bool ok = restrictToOwner(fd) == 0;
  while (ok && !bytes.empty()) {
    const auto n = writeSome(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && syncFile(fd) == 0;
  // The errno of the failed write or sync is kept. When only the close fails, its own errno is
  // reported instead. In both cases the partly written file is removed.
  const int code = errno;
  if (closeFile(fd) != 0 || !ok) {
    const int reported = ok ? errno : code;
    std::remove(path.c_str());
    return FileError("write", path, reported);
  }
  return {};
}

}  // namespace config
