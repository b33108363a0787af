/*
 * Turns SIGINT, SIGTERM and SIGHUP into TerminationRequest calls. After BlockTerminationSignals
 * has masked them, a thread owned by TerminationSignalTask collects them with sigtimedwait,
 * reporting SIGINT as Interrupt and the other two as Terminate.
 */
#include "platform/termination_signals.h"

#include <signal.h>

#include <ctime>
#include <thread>
#include <utility>

namespace platform {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct TerminationSignalTask::State {
  std::jthread task;
};

TerminationSignalTask::TerminationSignalTask(std::function<void(TerminationRequest)> onRequest)
    : state_(std::make_unique<State>()) {
  state_->task = std::jthread([onRequest = std::move(onRequest)](std::stop_token stop) {
    const sigset_t set = terminationSet();
    // A short wait so that a stop request is noticed; signals stay pending meanwhile.
    const timespec pollPeriod{0, 200'000'000};
    while (!stop.stop_requested()) {
      // Timeouts and interruptions return -1 and only recheck the stop token; destroying the task
      // requests a stop and joins the thread, which can take up to 200 ms.
      const int signal = sigtimedwait(&set, nullptr, &pollPeriod);
      if (signal < 0)
        continue;
      onRequest(signal == SIGINT ? TerminationRequest::Interrupt : TerminationRequest::Terminate);
    }
  });
}

TerminationSignalTask::~TerminationSignalTask() = default;

}  // namespace platform
