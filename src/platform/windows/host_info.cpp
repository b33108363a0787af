/*
 * Gathers facts about the host into a HostInfo: the Windows version read through ntdll's
 * RtlGetVersion, the uptime, and physical memory totals. Each part is filled only when its system
 * call succeeds, so a failed call leaves that part at its default.
 */
#include "platform/host_info.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// RtlGetVersion reports the real version; GetVersionEx lies to unmanifested programs.
std::optional<std::string> ReadProductVersion() {
  // The module is only looked up, not loaded, so the handle needs no FreeLibrary.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr)
    return std::nullopt;
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtlGetVersion == nullptr)
    return std::nullopt;
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // RtlGetVersion returns an NTSTATUS, where zero means success.
  if (rtlGetVersion(&version) != 0)
    return std::nullopt;
  return std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) +
         "." + std::to_string(version.dwBuildNumber);
}

}  // namespace

HostInfo ReadHostInfo() {
  HostInfo info;
  if (auto version = ReadProductVersion()) {
    info.platform = "Microsoft Windows";
    info.family = "Standalone Workstation";
    info.productVersion = *version;
  }
  // Milliseconds since boot, truncated to whole seconds: 90500 ms gives 90.
  info.uptimeSeconds = GetTickCount64() / 1000;
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status)) {
    HostInfo::Memory memory;
    memory.totalBytes = status.ullTotalPhys;
    memory.availableBytes = status.ullAvailPhys;
    // Used memory is derived from the same snapshot, so it never exceeds the total.
    memory.usedBytes = status.ullTotalPhys - status.ullAvailPhys;
    info.memory = memory;
  }
  return info;
}

}  // namespace platform
