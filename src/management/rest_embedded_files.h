#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace management {

// One file built into the program (see cmake/embed_files.cmake).
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

// The web console's files, named "rest_server_status/<path below web/>".
std::span<const EmbeddedFile> WebConsoleFiles();

// A read-only file tree over embedded files. Names are slash-separated and unrooted, without
// empty, "." or ".." elements.
class EmbeddedFileTree {
 public:
  explicit EmbeddedFileTree(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file's content; fails with "open <name>: invalid argument" for a malformed name and
  // "open <name>: file does not exist" for a missing file.
  base::Result<std::string_view> ReadFile(std::string_view name) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// True for a well-formed tree name (see EmbeddedFileTree).
bool IsValidTreePath(std::string_view name);

}  // namespace management
