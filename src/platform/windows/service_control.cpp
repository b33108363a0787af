#include "platform/service_control.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_host.h"

namespace platform {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty())
    return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

base::Error lastError(const char* what) {
  return base::Errorf("{}: Windows error {}", what, static_cast<unsigned long>(GetLastError()));
}

class WindowsServiceWrapper;
// The service control manager calls back through plain functions; one wrapper per process.
std::atomic<WindowsServiceWrapper*> current{nullptr};

class WindowsServiceWrapper : public ServiceWrapper {
 public:
  WindowsServiceWrapper(ServiceProgram& program, ServiceIdentity identity)
      : program_(program),
        identity_(std::move(identity)),
        name_(widen(identity_.name)),
        stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WindowsServiceWrapper() override {
    current.store(nullptr);
    if (stopEvent_ != nullptr)
      CloseHandle(stopEvent_);
  }

  base::Error Run() override {
    current.store(this);
    if (IsRunningAsWindowsService())
      return runService();
    return runInteractive();
  }

  void RequestStop() override { SetEvent(stopEvent_); }

 private:
  base::Error runService() {
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &WindowsServiceWrapper::serviceMain},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
      return lastError("service dispatcher failed");
    return runError_;
  }

  base::Error runInteractive() {
    if (auto err = program_.Start())
      return err;
    SetConsoleCtrlHandler(&WindowsServiceWrapper::consoleHandler, TRUE);
    WaitForSingleObject(stopEvent_, INFINITE);
    SetConsoleCtrlHandler(&WindowsServiceWrapper::consoleHandler, FALSE);
    return program_.Stop();
  }

  static BOOL WINAPI consoleHandler(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
      return FALSE;
    if (auto* self = current.load())
      self->RequestStop();
    return TRUE;
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    if (auto* self = current.load())
      self->serve();
  }

  static DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WindowsServiceWrapper*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->report(SERVICE_STOP_PENDING, 0);
        self->RequestStop();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void serve() {
    statusHandle_ =
        RegisterServiceCtrlHandlerExW(name_.c_str(), &WindowsServiceWrapper::controlHandler, this);
    if (statusHandle_ == nullptr) {
      runError_ = lastError("service control handler registration failed");
      return;
    }
    report(SERVICE_START_PENDING, 0);
    if (auto err = program_.Start()) {
      runError_ = err;
      report(SERVICE_STOPPED, 1);
      return;
    }
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    WaitForSingleObject(stopEvent_, INFINITE);
    runError_ = program_.Stop();
    report(SERVICE_STOPPED, runError_ ? 1 : 0);
  }

  void report(DWORD state, DWORD acceptsOrExitCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING)
      status.dwControlsAccepted = acceptsOrExitCode;
    if (state == SERVICE_STOPPED && acceptsOrExitCode != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = acceptsOrExitCode;
    }
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
      status.dwWaitHint = 10000;
    SetServiceStatus(statusHandle_, &status);
  }

  ServiceProgram& program_;
  ServiceIdentity identity_;
  std::wstring name_;
  HANDLE stopEvent_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  base::Error runError_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                                ServiceIdentity identity) {
  if (identity.name.empty())
    return base::Error("service name is empty");
  auto wrapper = std::make_unique<WindowsServiceWrapper>(program, std::move(identity));
  return std::unique_ptr<ServiceWrapper>(std::move(wrapper));
}

}  // namespace platform
