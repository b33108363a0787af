#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// How a child process ended.
struct ChildExit {
  // Ended by a signal it did not handle (a crash, or a kill); then code is 0.
  bool bySignal = false;
  int code = 0;
  int signal = 0;
};

// A child process that shares the parent's standard input and output and whose standard error
// is read by the parent.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int Pid() const = 0;
  // Reads what the child wrote to its error stream; 0 bytes at its end.
  virtual base::Result<std::size_t> ReadErrorStream(char* buffer, std::size_t size) = 0;
  // Passes an interrupt or termination request on to the child.
  virtual void ForwardInterrupt() = 0;
  virtual void ForwardTerminate() = 0;
  // Ends the child at once.
  virtual void Kill() = 0;
  // Waits until the child has ended, or until the timeout passed (nothing then).
  virtual std::optional<ChildExit> WaitFor(std::chrono::milliseconds timeout) = 0;
  virtual ChildExit Wait() = 0;
};

// Starts this same program again with the given arguments (argv[0] included) and the extra
// environment variables added to the current environment.
base::Result<std::unique_ptr<ChildProcess>> StartSelfAsChild(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extraEnvironment);

// A readable name of a signal number ("SIGSEGV"); the number as text when unknown.
std::string SignalName(int signal);

}  // namespace platform

namespace platform {

// Asks the system to end this process with a termination request when its parent ends; false
// where the system cannot. Ends the process at once when parentPid is no longer its parent.
bool TieToParentProcess(int parentPid);

// This process's id.
int CurrentProcessId();

}  // namespace platform
