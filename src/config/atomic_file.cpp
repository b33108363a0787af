#include "config/atomic_file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace config {
namespace {

base::Error systemError(std::string_view what, const std::string& path, int code) {
  const std::error_code ec(code, std::generic_category());
  return base::Error(std::string(what) + " " + path + ": " + ec.message(), ec);
}

// The file a write to path lands in: path itself, or the end of its chain of links.
std::filesystem::path resolveTarget(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(target, ec); ++hops) {
    const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec)
      break;
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return target;
}

#ifndef _WIN32
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

#endif

}  // namespace

#ifdef _WIN32

base::Error WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned) {
  const std::filesystem::path target = resolveTarget(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::random_device random;
  const std::filesystem::path temporary =
      folder / ("." + target.filename().string() + ".tmp-" + std::to_string(random()));

  std::FILE* file = ::_wfopen(temporary.c_str(), L"wbx");
  if (file == nullptr)
    return systemError("create temporary file for", path, errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                       std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
  const int code = errno;
  if (std::fclose(file) != 0 || !written) {
    ::_wremove(temporary.c_str());
    return systemError("write", path, written ? errno : code);
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::_wremove(temporary.c_str());
    return base::Errorf("rename {}: Windows error {}", path, ::GetLastError());
  }
  return {};
}

#else

base::Error WriteFileAtomically(const std::string& path, std::string_view bytes,
                                unsigned newFileMode) {
  const std::filesystem::path target = resolveTarget(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");

  mode_t mode = static_cast<mode_t>(newFileMode);
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return systemError("stat", path, errno);
  }

  std::string temporary = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return systemError("create temporary file for", path, errno);
  temporary = name.data();

  auto fail = [&](std::string_view what, int code, bool open) {
    if (open)
      ::close(fd);
    ::unlink(temporary.c_str());
    return systemError(what, path, code);
  };
  if (::fchmod(fd, mode) != 0)
    return fail("chmod", errno, true);
  if (!writeAll(fd, bytes))
    return fail("write", errno, true);
  if (::fsync(fd) != 0)
    return fail("sync", errno, true);
  if (::close(fd) != 0)
    return fail("close", errno, false);
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail("rename", errno, false);

  // Make the rename itself durable; the content is already safe, so a failure here is ignored.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

#endif

}  // namespace config
