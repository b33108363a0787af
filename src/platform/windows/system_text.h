#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

// Text conversions and error texts shared by the Windows parts of the platform layer.
namespace platform::windows {

// UTF-8 to UTF-16 and back; invalid sequences become replacement characters.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's own message for an error code, without its trailing line break.
std::string SystemMessage(DWORD code);

// "<what>: <the system's message>", carrying the code.
base::Error SystemError(const std::string& what, DWORD code);

}  // namespace platform::windows
