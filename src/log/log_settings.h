#pragma once

#include <string>

namespace logging {

// What the configuration asks of the process's log output.
struct LogSettings {
  // The log file; a relative path starts in the log folder.
  std::string file;
  // The size at which the file is rotated; 0 or less for the writer's default.
  int maxSizeMb = 0;
  // How many rotated files are kept; 0 or less keeps them all.
  int maxBackups = 0;
  // Standard output instead of a file.
  bool console = false;
};

}  // namespace logging
