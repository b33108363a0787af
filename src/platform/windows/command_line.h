#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Command lines of programs started by this one (a supervised child, an installed service).
namespace platform::windows {

// Appends one argument so that CommandLineToArgvW and the C runtimes read it back unchanged.
void AppendArgument(std::wstring& line, std::wstring_view arg);

// The full path of this program's executable file.
base::Result<std::wstring> ModulePath();

}  // namespace platform::windows
