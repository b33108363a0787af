#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/crash_supervisor.h"
#include "bridge/core/bridge_service.h"
#include "log/logs.h"
#include "management/rest_server.h"
#include "platform/service_control.h"

namespace app {

// The service program: builds a generation of the bridge (a BridgeService and its
// RestServer), waits for it to end, and builds the next one from the reloaded configuration
// until it is stopped.
class Program : public platform::ServiceProgram {
 public:
  // args: the process's command line, program name first (the supervised child gets the same).
  explicit Program(std::vector<std::string> args);
  ~Program() override;

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the program task and returns at once.
  base::Error Start() override;
  // Stops the current generation's bridge and server and marks the program stopped.
  base::Error Stop() override;

  // The program task: signal handling, then bridgeStart.
  void run();
  // Loads the configuration, chooses the process's role and runs generations until stopped.
  void bridgeStart();

  bool IsStopped();

 private:
  // Puts the rest of the run under the crash supervisor. Returns in the supervised child (with
  // nothing); in the supervising process it returns only with a crashed child's run.
  SupervisedRun processWrap(const logging::Logger& log);
  // Logs the crash and waits the run's restart delay; false when the program was stopped
  // meanwhile.
  bool panicHandler(const logging::Logger& log, const SupervisedRun& run);
  void onTerminationRequest(platform::TerminationRequest request);

  const std::vector<std::string> args_;
  std::mutex mu_;
  std::condition_variable stopped_;  // notified when IsStopped_ is set
  std::shared_ptr<management::RestServer> server_;
  std::shared_ptr<bridge::core::BridgeService> bridge_;
  bool IsStopped_ = false;
  std::unique_ptr<CrashSupervisor> supervisor_;
  std::jthread task_;
};

}  // namespace app
