#pragma once

#include <filesystem>
#include <optional>

// Facts about how the process is hosted that decide where it keeps its files.
namespace platform {

// True when the Windows service control manager started this process; always false on systems
// without one.
bool IsRunningAsWindowsService();

// The current user's cache directory (on Windows the local application-data folder), or
// nothing when it cannot be determined.
std::optional<std::filesystem::path> UserCacheDir();

}  // namespace platform
