#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

// Replaces the file at path with bytes so that it holds either its old content or the new one,
// never a mix or a truncated part, also when the process dies midway: the bytes go to a
// temporary file in the same folder, are flushed to the disk, and the temporary file is then
// renamed over path. An existing file keeps its permission bits; a new file gets newFileMode.
// When path is a symbolic link, the file it points to is replaced. Temporary files that earlier
// writes of the same file left behind when they were cut short are removed first.
base::Error WriteFileAtomically(const std::string& path, std::string_view bytes,
                                unsigned newFileMode = 0644);

}  // namespace config
