#include "config/atomic_file.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "config/file_io.h"

namespace config {
namespace {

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

// Temporary files of target are named ".<name>.tmp-" followed by letters and digits.
std::string temporaryPrefix(const std::filesystem::path& target) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string at -O3.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

// Removes the temporary file at path unless a writer is still using it. On Windows a file that
// another writer still has open cannot be removed.
#ifdef _WIN32
void removeIfAbandoned(const std::filesystem::path& path) {
  ::_wremove(path.c_str());
}
#else
// Every writer holds an exclusive lock on its temporary file until the file has been renamed;
// the system releases it when the writer's process ends.
void removeIfAbandoned(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::unlink(path.c_str());
  ::close(fd);
}
#endif

// Removes the temporary files that writes of target cut short (by a crash, a kill or a power
// cut) left in its folder. Those of writes still under way, here or in another process, stay.
void removeAbandonedTemporaries(const std::filesystem::path& folder,
                                const std::filesystem::path& target) {
  const std::string prefix = temporaryPrefix(target);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      continue;
    }
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == std::filesystem::file_type::regular)
      removeIfAbandoned(it->path());
  }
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
  removeAbandonedTemporaries(folder, target);
  std::random_device random;
  const std::filesystem::path temporary =
      folder / (temporaryPrefix(target) + std::to_string(random()));

  std::FILE* file = ::_wfopen(temporary.c_str(), L"wbx");
  if (file == nullptr)
    return FileError("create temporary file for", path, errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                       std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
  const int code = errno;
  if (std::fclose(file) != 0 || !written) {
    ::_wremove(temporary.c_str());
    return FileError("write", path, written ? errno : code);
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
    return FileError("stat", path, errno);
  }

  removeAbandonedTemporaries(folder, target);
  std::string temporary;
  int fd = -1;
  // A cleaner in another process may take a file between its creation and its lock; then the
  // file is gone and a new one is made.
  for (int attempt = 0; fd < 0; ++attempt) {
    const std::string pattern = (folder / (temporaryPrefix(target) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return FileError("create temporary file for", path, errno);
    temporary = name.data();
    struct stat created {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &created) != 0) {
      const int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return FileError("lock temporary file for", path, code);
    }
    if (created.st_nlink == 0) {
      ::close(fd);
      fd = -1;
      if (attempt == 2)
        return FileError("create temporary file for", path, EAGAIN);
    }
  }

  auto fail = [&](std::string_view what, int code) {
    ::unlink(temporary.c_str());
    ::close(fd);
    return FileError(what, path, code);
  };
  if (::fchmod(fd, mode) != 0)
    return fail("chmod", errno);
  if (!writeAll(fd, bytes))
    return fail("write", errno);
  if (::fsync(fd) != 0)
    return fail("sync", errno);
  // The lock is held until the rename, so that no cleaner takes the file for abandoned.
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail("rename", errno);
  // The content reached the disk before the rename; closing cannot lose any of it.
  ::close(fd);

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
