#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "management/rest_embedded_files.h"

namespace app {

// The version description built into the program (generated from version_info.json.in): one
// file, "versioninfo.json", describing the executable's Windows resources.
std::span<const management::EmbeddedFile> VersionDescriptionFiles();

// The product version from the built-in description; empty when it cannot be read.
std::string readProductVersion();

// The same from a given description text.
std::string productVersionFrom(std::string_view description);

}  // namespace app
