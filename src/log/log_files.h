#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// Small file helpers shared by the log writers: UTF-8 paths on every platform and C streams
// that hand each write to the system in one call.
namespace logging {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Paths in the configuration and in status texts are UTF-8.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// Opens path with a C stream mode ("ab", "rb"); writes are unbuffered so that each fwrite
// reaches the file as one write. On failure returns null and sets error.
FilePtr OpenFile(const std::filesystem::path& path, const char* mode, base::Error& error);

// Opens path for appending, unbuffered, letting other writers rename or remove it while it is
// open: Windows refuses both while any handle lacks delete sharing, and the log's writers (the
// crash supervisor and its child) share one file that either may rotate.
FilePtr OpenSharedAppend(const std::filesystem::path& path, base::Error& error);

// Opens path for appending, creating it when missing, and closes it again.
base::Error ProbeAppend(const std::filesystem::path& path);

// Moves the read position of file to offset bytes from its start.
bool SeekFromStart(std::FILE* file, std::uint64_t offset);

}  // namespace logging
