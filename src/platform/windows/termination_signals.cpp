#include "platform/termination_signals.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include "platform/service_host.h"

namespace platform {
namespace {

std::function<void(TerminationRequest)>* handlerTarget = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  if (handlerTarget == nullptr)
    return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      (*handlerTarget)(TerminationRequest::Interrupt);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // A service hears every user's log-off and stops on the service manager's shutdown
      // request instead; both events are ignored, which the default handler would not do.
      if (IsRunningAsWindowsService())
        return TRUE;
      (*handlerTarget)(TerminationRequest::Terminate);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      (*handlerTarget)(TerminationRequest::Terminate);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Console control events already arrive on a thread of their own.
void BlockTerminationSignals() {}

struct TerminationSignalTask::State {
  std::function<void(TerminationRequest)> onRequest;
};

TerminationSignalTask::TerminationSignalTask(std::function<void(TerminationRequest)> onRequest)
    : state_(std::make_unique<State>()) {
  state_->onRequest = std::move(onRequest);
  handlerTarget = &state_->onRequest;
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

TerminationSignalTask::~TerminationSignalTask() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  handlerTarget = nullptr;
}

}  // namespace platform
