/*
 * Runs the program again as a child, copies its error stream through a CrashReportScanner, and
 * decides from the report and the exit how the run ended. RunChild gives the child the supervisor
 * variable set to this process's id. It publishes the child under mu_, so Forward can pass
 * termination requests on from another thread, and reads the error stream until it ends. Once a
 * report appears, a watchdog thread gives the child reportGrace to exit, polling every 50 ms, and
 * kills it after that.
 */
#include "app/crash_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "app/crash_report.h"

namespace app {

namespace {

void writeToErrorStream(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, data, left);
    if (n <= 0)
      return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Interrupt and termination requests end a child without a crash.
bool isUserRequest(int signal) {
#ifdef SIGHUP
  if (signal == SIGHUP)
    return true;
#endif
  return signal == SIGINT || signal == SIGTERM;
}

}  // namespace

bool IsSupervisedChild() {
  return std::getenv(kSupervisorEnvironmentVariable) != nullptr;
}

CrashSupervisor::CrashSupervisor(std::vector<std::string> args, CrashSupervisorTiming timing)
    : args_(std::move(args)), timing_(timing), backoff_(timing.restart) {}

base::Result<SupervisedRun> CrashSupervisor::RunChild() {
  const auto startTime = RestartBackoff::Clock::now();
  auto started = platform::StartSelfAsChild(
      args_, {{kSupervisorEnvironmentVariable, std::to_string(platform::CurrentProcessId())}});
  if (!started)
    return started.error();
  std::shared_ptr<platform::ChildProcess> child = std::move(started).value();
  {
    std::lock_guard lock(mu_);
    child_ = child;
  }

  CrashReportScanner scanner;
  std::jthread watchdog;
  char buffer[4096];
  for (;;) {
    auto n = child->ReadErrorStream(buffer, sizeof(buffer));
    // A failed read or a zero-byte read ends the stream.
    if (!n || *n == 0)
      break;
    writeToErrorStream(scanner.Feed(std::string_view(buffer, *n)));
    if (scanner.ReportSeen() && !watchdog.joinable()) {
      watchdog = std::jthread([child, grace = timing_.reportGrace](std::stop_token stop) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
          if (child->WaitFor(std::chrono::milliseconds(50)))
            return;
        }
        if (!stop.stop_requested())
          child->Kill();
      });
    }
  }
  writeToErrorStream(scanner.Finish());
  const platform::ChildExit exit = child->Wait();
  // The watchdog is stopped only after the child has exited. The kill is skipped once a stop has
  // been requested.
  if (watchdog.joinable()) {
    watchdog.request_stop();
    watchdog.join();
  }
  {
    std::lock_guard lock(mu_);
    child_.reset();
  }

  SupervisedRun run;
  // A report decides a crash even if the exit looks normal. A signal other than SIGHUP, SIGINT or
  // SIGTERM counts as a crash with a report that starts with the marker. Otherwise the exit code
  // is kept, or 0 for a user request.
  if (scanner.ReportSeen()) {
    run.crashed = true;
    run.report = scanner.Report();
  } else if (exit.bySignal && !isUserRequest(exit.signal)) {
    run.crashed = true;
    run.report = std::string(kCrashReportMarker) + "child process ended by signal " +
                 platform::SignalName(exit.signal);
  } else {
    run.exitStatus = exit.bySignal ? 0 : exit.code;
  }
  if (run.crashed)
    run.restartDelay = backoff_.AfterCrash(startTime, RestartBackoff::Clock::now());
  return run;
}

void CrashSupervisor::Forward(platform::TerminationRequest request) {
  std::lock_guard lock(mu_);
  if (!child_)
    return;
  if (request == platform::TerminationRequest::Interrupt)
    child_->ForwardInterrupt();
  else
    child_->ForwardTerminate();
}

}  // namespace app
