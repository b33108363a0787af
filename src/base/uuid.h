#pragma once

#include <string>
#include <string_view>

namespace base {

// A random (version 4) UUID in canonical form: 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens. Safe to call from any thread.
std::string NewUUID();

// True for text in exactly that canonical form (any version, lower case only).
bool IsCanonicalUUID(std::string_view text);

}  // namespace base
