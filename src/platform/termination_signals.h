#pragma once

#include <functional>
#include <memory>

namespace platform {

// Interrupt (Ctrl+C) and termination requests, delivered to one waiting task instead of
// interrupting whatever thread happens to run.
enum class TerminationRequest { Interrupt, Terminate };

// Keeps the requests away from every thread; must be called before the process starts any
// thread, so that all threads inherit it.
void BlockTerminationSignals();

// A task that waits for requests and calls onRequest for each one, on its own thread.
class TerminationSignalTask {
 public:
  explicit TerminationSignalTask(std::function<void(TerminationRequest)> onRequest);
  ~TerminationSignalTask();

  TerminationSignalTask(const TerminationSignalTask&) = delete;
  TerminationSignalTask& operator=(const TerminationSignalTask&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
