#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/restart_backoff.h"
#include "platform/child_process.h"
#include "platform/termination_signals.h"

namespace app {

// The environment variable that marks the supervised child; its value is the supervising
// process's id.
inline constexpr const char* kSupervisorEnvironmentVariable = "REZARIDEZUR_SUPERVISOR_PID";

// True in a process started by the crash supervisor.
bool IsSupervisedChild();

struct CrashSupervisorTiming {
  // How long a child that wrote a crash report may take to die before it is killed.
  std::chrono::milliseconds reportGrace{std::chrono::seconds(5)};
  RestartBackoffTiming restart;
};

// How one supervised run ended.
struct SupervisedRun {
  bool crashed = false;
  // The crash report (crashed runs only).
  std::string report;
  // How long to wait before starting the next child (crashed runs only).
  std::chrono::milliseconds restartDelay{0};
  // The child's exit status (runs that did not crash).
  int exitStatus = 0;
};

// Runs this same program as a child with the same arguments and standard input and output.
// The child's error stream is copied to this process's, except a crash report.
class CrashSupervisor {
 public:
  explicit CrashSupervisor(std::vector<std::string> args,
                           CrashSupervisorTiming timing = CrashSupervisorTiming());

  // Starts a child and returns when it has ended; fails when no child could be started. The
  // delay of a crashed run follows the crashes before it (RestartBackoff).
  base::Result<SupervisedRun> RunChild();
  // Passes an interrupt or termination request on to the current child, if any.
  void Forward(platform::TerminationRequest request);

 private:
  std::vector<std::string> args_;
  CrashSupervisorTiming timing_;
  RestartBackoff backoff_;
  std::mutex mu_;
  std::shared_ptr<platform::ChildProcess> child_;
};

}  // namespace app
