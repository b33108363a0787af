/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code page functions, and turns Windows
 * error codes into readable text. Each conversion first asks for the needed length with a null
 * output buffer, then converts into a string of exactly that size. SystemMessage lets
 * FormatMessageW allocate the message, trims it and narrows it back to UTF-8; SystemError puts the
 * caller's text in front of it.
 */
#include "platform/windows/system_text.h"

#include <fmt/format.h>

#include <climits>
#include <memory>
#include <system_error>

namespace platform::windows {

std::wstring Widen(std::string_view text) {
  // Empty input, or input longer than INT_MAX, gives an empty result, because the Win32 calls take
  // the length as an int.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
    return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // A failed sizing call returns 0, so the result is empty rather than given a negative size.
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
    return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string SystemMessage(DWORD code) {
  struct LocalFreer {
    void operator()(wchar_t* text) const { LocalFree(text); }
  };
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, and the unique_ptr frees it
  // with LocalFree on every return path, after Narrow has copied it.
  const std::unique_ptr<wchar_t, LocalFreer> owned(raw);
  // When the lookup fails, raw stays null and the view is empty, so the fallback text below is
  // used.
  std::wstring_view text(raw != nullptr ? raw : L"", raw != nullptr ? length : 0);
  // Trailing line breaks and spaces are trimmed, e.g. "Access is denied.\r\n" becomes "Access is
  // denied.".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  if (text.empty())
    return fmt::format("Windows error {}", static_cast<unsigned long>(code));
  return Narrow(text);
}

base::Error SystemError(const std::string& what, DWORD code) {
  return base::Error(what + ": " + SystemMessage(code),
                     std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace platform::windows
