#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// How the program is known to the system's service manager.
struct ServiceIdentity {
  std::string name;
  std::string displayName;
  std::string description;
};

// The program the wrapper runs: Start must return at once (the work goes on in a task of the
// program's own); Stop ends that work.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
};

// Runs a program under the service control manager, or, started interactively, as a console
// program: Start, then wait for an interrupt (or RequestStop), then Stop.
class ServiceWrapper {
 public:
  virtual ~ServiceWrapper() = default;
  // Returns when the service (or the console program) has been stopped.
  virtual base::Error Run() = 0;
  // Ends an interactive Run as an interrupt would.
  virtual void RequestStop() = 0;
};

// Fails when the identity is unusable (no name) or the wrapper cannot be set up.
base::Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                                ServiceIdentity identity);

// Registers this program with the system's service manager under the identity: started with
// the system, its command line the program's full path followed by arguments, restarted by the
// system after a crash. Only Windows has such a manager; elsewhere this fails, saying so.
base::Error InstallService(const ServiceIdentity& identity,
                           const std::vector<std::string>& arguments);

// Stops the installed service if it is running, then removes it.
base::Error UninstallService(const ServiceIdentity& identity);

}  // namespace platform
