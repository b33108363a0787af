/*
 * Builds Windows command lines for programs this one starts. AppendArgument quotes one argument at
 * a time onto a growing line, and ModulePath finds this executable's full path by growing its
 * buffer until the path fits.
 */
#include "platform/windows/command_line.h"

#include <windows.h>

#include "platform/windows/system_text.h"

namespace platform::windows {

// Backslashes are literal unless they come before a quote, where each pair reads as one.
void AppendArgument(std::wstring& line, std::wstring_view arg) {
  // A non-empty argument with no blank or quote goes in bare; an empty one still needs its quotes,
  // so it becomes "".
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote itself: a\"b becomes
    // a\\\"b inside the quotes.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

base::Result<std::wstring> ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return SystemError("find program file", GetLastError());
    // A length equal to the buffer size means the path was cut short, so the buffer doubles from
    // MAX_PATH until 32768 wide characters.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768)
      return base::Error("find program file: path too long");
    path.resize(path.size() * 2);
  }
}

}  // namespace platform::windows
