/*
 * Installs and removes this program as an auto-starting Windows service through the service
 * control manager. InstallService quotes the executable path, appends the given arguments, creates
 * the service and then sets its description and crash recovery, deleting the service again if that
 * setup fails. UninstallService stops a running service, polls until it reaches the stopped state
 * or 30 seconds pass, then deletes it. Access-denied errors from the manager carry a hint to run
 * as administrator.
 */
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

#include "platform/service_control.h"
#include "platform/windows/command_line.h"
#include "platform/windows/system_text.h"

namespace platform {

namespace {

using windows::SystemError;
using windows::Widen;

// Lets ServiceHandle close both manager and service handles on every return path.
struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// After a crash the system starts the service again after a short delay; crashes further
// apart than the reset period count as first ones again.
constexpr DWORD kRestartDelayMs = 5000;
// Used for the third failure within the reset period; the system repeats the last action for any
// later failure, so these also wait 30 seconds.
constexpr DWORD kLaterRestartDelayMs = 30000;
// 24 hours, given in seconds as the reset period field expects.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
// How long uninstalling waits for a running service to stop.
constexpr auto kStopWait = std::chrono::seconds(30);

base::Error managerError(const std::string& what, DWORD code) {
  // Adds the advice to run as administrator while keeping the system error code; other codes go
  // through SystemError.
  if (code == ERROR_ACCESS_DENIED)
    return base::Error(what + ": access denied; run as administrator",
                       std::error_code(static_cast<int>(code), std::system_category()));
  return SystemError(what, code);
}

base::Result<ServiceHandle> openManager(DWORD access, const std::string& what) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager)
    return managerError(what, GetLastError());
  return manager;
}

base::Error configureRecovery(SC_HANDLE service, const ServiceIdentity& identity) {
  std::wstring description = Widen(identity.description);
  // text points into description, which lives until the calls below have returned.
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text))
    return SystemError("unable to set the service's description", GetLastError());

  // The actions apply to the first, second and third failure in turn: 5 s, 5 s, then 30 s.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kLaterRestartDelayMs}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return SystemError("unable to set the service's recovery actions", GetLastError());
  // A stop with an error code counts as a failure too, not only the end of the process.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors))
    return SystemError("unable to set the service's recovery actions", GetLastError());
  return {};
}

base::Result<DWORD> currentState(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  // SERVICE_STATUS_PROCESS has a fixed size, so the buffer fits and needed goes unread.
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed))
    return SystemError("unable to query the service", GetLastError());
  return status.dwCurrentState;
}

base::Error stopAndWait(SC_HANDLE service, const ServiceIdentity& identity) {
  auto state = currentState(service);
  if (!state)
    return state.error();
  if (*state == SERVICE_STOPPED)
    return {};
  SERVICE_STATUS status{};
  // A stop already pending is not asked for again; a service that stopped between the query and
  // the control gives ERROR_SERVICE_NOT_ACTIVE and goes on to the wait, which then sees it
  // stopped.
  if (*state != SERVICE_STOP_PENDING && !ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_NOT_ACTIVE)
      return SystemError("unable to stop service " + identity.name, code);
  }
  // Polls every 250 ms until the service stops or 30 s pass, so about 120 queries at most.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    state = currentState(service);
    if (!state)
      return state.error();
    if (*state == SERVICE_STOPPED)
      return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Errorf("service {} did not stop in time", identity.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace

base::Error InstallService(const ServiceIdentity& identity,
                           const std::vector<std::string>& arguments) {
  const std::string what = "unable to install service " + identity.name;
  auto program = windows::ModulePath();
  if (!program)
    return program.error().Wrap(what + ": ");
  // The path is quoted: unquoted, a path with spaces is an opening for another program.
  std::wstring line = L"\"" + *program + L"\"";
  // Each argument follows one space and is quoted only when it needs to be, so the service is
  // started with the same arguments.
  for (const auto& arg : arguments) {
    line.push_back(L' ');
    windows::AppendArgument(line, Widen(arg));
  }

  // Only connect and create rights are asked for, the least needed to add a service.
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, what);
  if (!manager)
    return manager.error();
  const std::wstring name = Widen(identity.name);
  const std::wstring displayName = Widen(identity.displayName);
  ServiceHandle service(CreateServiceW(manager->get(), name.c_str(), displayName.c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD code = GetLastError();
    // A duplicate name also covers a name already used as another service's display name.
    if (code == ERROR_SERVICE_EXISTS || code == ERROR_DUPLICATE_SERVICE_NAME)
      return base::Error(what + ": it is already installed (remove it first with -uninstall)");
    return managerError(what, code);
  }
  if (auto err = configureRecovery(service.get(), identity)) {
    // Half a service would restart nothing after a crash: take it away again.
    DeleteService(service.get());
    return err.Wrap(what + ": ");
  }
  return {};
}

base::Error UninstallService(const ServiceIdentity& identity) {
  const std::string what = "unable to remove service " + identity.name;
  auto manager = openManager(SC_MANAGER_CONNECT, what);
  if (!manager)
    return manager.error();
  const std::wstring name = Widen(identity.name);
  ServiceHandle service(
      OpenServiceW(manager->get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST)
      return base::Error(what + ": it is not installed");
    return managerError(what, code);
  }
  // A service that does not stop in time is left installed and the error is returned.
  if (auto err = stopAndWait(service.get(), identity))
    return err.Wrap(what + ": ");
  if (!DeleteService(service.get())) {
    const DWORD code = GetLastError();
    // Already removed once; the system finishes when the last handle to it closes.
    if (code != ERROR_SERVICE_MARKED_FOR_DELETE)
      return managerError(what, code);
  }
  return {};
}

}  // namespace platform
