#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace logging {

// A closable byte sink behind the process-wide log output: a log file or standard output.
class LogOutputWriter {
 public:
  virtual ~LogOutputWriter() = default;
  // Writes bytes in one piece; returns how many were written.
  virtual base::Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual base::Error Close() = 0;
};

}  // namespace logging
