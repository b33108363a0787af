#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Facts about the host for the diagnostic report. Every fact is optional: a host that
// cannot tell leaves it out.
struct HostInfo {
  std::optional<std::string> platform;
  std::optional<std::string> family;
  std::optional<std::string> productVersion;
  std::optional<std::uint64_t> uptimeSeconds;
  struct Memory {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    std::uint64_t usedBytes = 0;
  };
  std::optional<Memory> memory;
};

HostInfo ReadHostInfo();

}  // namespace platform
