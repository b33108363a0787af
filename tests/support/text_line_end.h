#pragma once

namespace testsupport {

// How a line written to a text stream (standard error, a file opened without binary mode)
// ends: Windows' C library writes CR LF.
#ifdef _WIN32
inline constexpr const char* kTextLineEnd = "\r\n";
#else
inline constexpr const char* kTextLineEnd = "\n";
#endif

}  // namespace testsupport
