#include "platform/service_control.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/service_host.h"
#include "platform/windows/command_line.h"
#include "platform/windows/system_text.h"

namespace platform {
namespace {

base::Error lastError(const char* what) {
  return windows::SystemError(what, GetLastError());
}

// How long the service control manager is told to wait before the next report of a pending
// start or stop, and how often a long stop reports its progress.
constexpr DWORD kPendingWaitHintMs = 10000;
constexpr auto kStopProgressPeriod = std::chrono::seconds(2);

// A service starts in the system folder; its relative file names (the configuration, its key,
// the fallback log folder) are meant beside the program.
void workInProgramFolder() {
  auto program = windows::ModulePath();
  if (!program)
    return;
  std::error_code ignored;
  std::filesystem::current_path(std::filesystem::path(*program).parent_path(), ignored);
}

class WindowsServiceWrapper;
// The service control manager calls back through plain functions; one wrapper per process.
std::atomic<WindowsServiceWrapper*> current{nullptr};

class WindowsServiceWrapper : public ServiceWrapper {
 public:
  WindowsServiceWrapper(ServiceProgram& program, ServiceIdentity identity)
      : program_(program),
        identity_(std::move(identity)),
        name_(windows::Widen(identity_.name)),
        stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WindowsServiceWrapper() override {
    current.store(nullptr);
    if (stopEvent_ != nullptr)
      CloseHandle(stopEvent_);
  }

  base::Error Run() override {
    current.store(this);
    if (IsRunningAsWindowsService()) {
      workInProgramFolder();
      return runService();
    }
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
        self->report(SERVICE_STOP_PENDING);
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
    report(SERVICE_START_PENDING);
    if (auto err = program_.Start()) {
      runError_ = err;
      report(SERVICE_STOPPED, 1);
      return;
    }
    report(SERVICE_RUNNING);
    WaitForSingleObject(stopEvent_, INFINITE);
    report(SERVICE_STOP_PENDING);
    {
      // The bridge may take longer than one wait hint to stop: each report moves the checkpoint
      // on, so the manager sees progress instead of a hung service.
      std::jthread progress([this](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        while (!wake.wait_for(lock, stop, kStopProgressPeriod,
                              [&stop] { return stop.stop_requested(); }))
          report(SERVICE_STOP_PENDING);
      });
      runError_ = program_.Stop();
    }
    report(SERVICE_STOPPED, runError_ ? 1 : 0);
  }

  // Reports the state; a pending state moves the checkpoint on. exitCode is the service's own
  // exit code when it stops (0: no error). Called from the service's thread and the control
  // handler's.
  void report(DWORD state, DWORD exitCode = 0) {
    std::lock_guard lock(statusMu_);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING)
      status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    if (state == SERVICE_STOPPED && exitCode != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = exitCode;
    }
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
      status.dwWaitHint = kPendingWaitHintMs;
      status.dwCheckPoint = ++checkPoint_;
    } else {
      checkPoint_ = 0;
    }
    SetServiceStatus(statusHandle_, &status);
  }

  ServiceProgram& program_;
  ServiceIdentity identity_;
  std::wstring name_;
  HANDLE stopEvent_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  std::mutex statusMu_;
  DWORD checkPoint_ = 0;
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
