#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_control.h"

// The service commands: "-install [startup options]" registers the program as the Windows
// service, run with those options; "-uninstall" stops and removes it.
namespace app {

enum class ServiceCommandKind { Install, Uninstall };

struct ServiceCommand {
  ServiceCommandKind kind;
  // The arguments after the command: the startup options the service runs with.
  std::vector<std::string> arguments;
};

// The command the arguments after the program name start with, with one or two dashes;
// nothing when they start with none.
std::optional<ServiceCommand> ParseServiceCommand(const std::vector<std::string>& args);

// The system's service manager, replaceable in tests.
struct ServiceManager {
  std::function<base::Error(const platform::ServiceIdentity&, const std::vector<std::string>&)>
      install = platform::InstallService;
  std::function<base::Error(const platform::ServiceIdentity&)> uninstall =
      platform::UninstallService;
};

// Checks the command's arguments and carries it out; the outcome is written to out, failures
// to err. The exit status: 0 done, 1 refused by the system, 2 bad arguments.
int RunServiceCommand(const ServiceCommand& command, std::string_view program, std::ostream& out,
                      std::ostream& err, const ServiceManager& manager = {});

// Runs a service command when the command line asks for one and returns its exit status;
// otherwise returns nothing and the program starts normally.
std::optional<int> RunServiceCommand(int argc, const char* const* argv);

}  // namespace app
