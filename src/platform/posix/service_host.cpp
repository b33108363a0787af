#include "platform/service_host.h"

#include <cstdlib>
#include <string_view>

namespace platform {

bool IsRunningAsWindowsService() {
  return false;
}

std::optional<std::filesystem::path> UserCacheDir() {
  // XDG base directory rules: an explicit absolute XDG_CACHE_HOME wins, then ~/.cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr) {
    std::filesystem::path dir(xdg);
    if (dir.is_absolute())
      return dir;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".cache";
  }
  return std::nullopt;
}

}  // namespace platform
