/*
 * Answers two questions about the host: whether this process runs as a Windows service, and where
 * the user's local application data folder is. Service detection checks the session, then walks a
 * process snapshot twice, once to find this process's parent id and once to find the parent's
 * executable name; the answer is worked out once per process.
 */
#include "platform/service_host.h"

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>
// clang-format on

#include <cwchar>
#include <memory>

namespace platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A service process runs in session 0 and its parent is the service control manager
// (services.exe); an interactive or scheduled run fails at least one of the two.
bool detectService() {
  DWORD session = 0;
  // Any session other than 0 rules a service out before the costlier snapshot is taken.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0)
    return false;

  HANDLE rawSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (rawSnapshot == INVALID_HANDLE_VALUE)
    return false;
  UniqueHandle snapshot(rawSnapshot);
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool foundSelf = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  // The first pass looks for this process's own entry to learn its parent's id.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      foundSelf = true;
      break;
    }
  }
  if (!foundSelf)
    return false;

  entry = PROCESSENTRY32W{};
  entry.dwSize = sizeof(entry);
  // The second pass starts over from the first entry; a parent that has already exited is not
  // found and gives false.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent)
      return _wcsicmp(entry.szExeFile, L"services.exe") == 0;
  }
  return false;
}

}  // namespace

bool IsRunningAsWindowsService() {
  // Computed on the first call only; later calls return the cached answer.
  static const bool isService = detectService();
  return isService;
}

std::optional<std::filesystem::path> UserCacheDir() {
  PWSTR folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> dir;
  if (SUCCEEDED(result) && folder != nullptr && *folder != L'\0') {
    dir = std::filesystem::path(folder);
  }
  // The folder string is freed whether or not the call succeeded; CoTaskMemFree accepts null.
  CoTaskMemFree(folder);
  return dir;
}

}  // namespace platform
