#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

// Whole-file reads and writes of the configuration store, with the operating system's errors.
namespace config {

// "<what> <path>: <reason>" with errno-style code as its cause.
base::Error FileError(std::string_view what, const std::string& path, int code);

// The file's bytes; the error reads "open <path>: <reason>" or "read <path>: <reason>".
base::Result<std::string> ReadWholeFile(const std::string& path);

// Creates path holding bytes, readable and writable by its owner only, flushed to the disk.
// Never replaces an existing file: then the error's cause is std::errc::file_exists.
base::Error CreateOwnerOnlyFile(const std::string& path, std::string_view bytes);

}  // namespace config
