/*
 * Wraps C file streams for the log writers, turning UTF-8 text into paths and open failures into
 * base::Error. Each opener turns off stream buffering, so every fwrite is passed to the system as
 * it is. On Windows, OpenSharedAppend builds the stream from a handle with delete sharing.
 * Elsewhere it is a plain "ab" open.
 */
#include "log/log_files.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace logging {

// Reading the bytes as char8_t makes the path treat them as UTF-8 rather than as the narrow
// encoding of the platform.
std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

FilePtr OpenFile(const std::filesystem::path& path, const char* mode, base::Error& error) {
  // errno is cleared so that a stale value is not reported; EIO stands in when the open sets none.
  errno = 0;
#ifdef _WIN32
  // The mode is widened byte by byte, which suits the ASCII mode strings used here.
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  FilePtr file(_wfopen(path.c_str(), wideMode.c_str()));
#else
  FilePtr file(std::fopen(path.c_str(), mode));
#endif
  if (!file) {
    const std::error_code code(errno != 0 ? errno : EIO, std::generic_category());
    error = base::Error("open " + PathToUtf8(path) + ": " + code.message(), code);
    return nullptr;
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  error = {};
  return file;
}

#ifdef _WIN32
FilePtr OpenSharedAppend(const std::filesystem::path& path, base::Error& error) {
  const auto fail = [&](DWORD code) {
    error = base::Error(
        "open " + PathToUtf8(path) + ": " + std::system_category().message(static_cast<int>(code)),
        std::error_code(static_cast<int>(code), std::system_category()));
    return nullptr;
  };
  // OPEN_ALWAYS creates the file when it is missing; FILE_APPEND_DATA puts every write at the end.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(GetLastError());
  // Once this succeeds, the descriptor owns the handle; only on failure is the handle closed here.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    return fail(ERROR_TOO_MANY_OPEN_FILES);
  }
  FilePtr file(_fdopen(fd, "ab"));
  if (!file) {
    // Closing the descriptor also closes the handle it took over.
    _close(fd);
    return fail(ERROR_TOO_MANY_OPEN_FILES);
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  error = {};
  return file;
}
#else
// POSIX allows renaming or removing an open file, so no sharing flags are needed.
FilePtr OpenSharedAppend(const std::filesystem::path& path, base::Error& error) {
  return OpenFile(path, "ab", error);
}
#endif

base::Error ProbeAppend(const std::filesystem::path& path) {
  base::Error error;
  // The file closes when it leaves scope; the returned error is empty on success.
  FilePtr file = OpenFile(path, "ab", error);
  return error;
}

bool SeekFromStart(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

}  // namespace logging
