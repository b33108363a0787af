/*
 * Handles the -install and -uninstall command lines. The first argument, stripped of its dashes,
 * picks the command, and the remaining arguments become the service's startup options. Before the
 * service manager registers them, install arguments go through the same startup-option parse the
 * service runs; uninstall accepts no arguments. The argv entry point builds the argument list and
 * returns nothing when no command matches.
 */
#include "app/service_command.h"

#include <fmt/format.h>

#include <iostream>

#include "app/service_identity.h"
#include "config/startup_options.h"

namespace app {

namespace {

// The configuration's default stem, as the program's own start uses it.
constexpr const char* kDefaultStem = "rezaridezur";

}  // namespace

std::optional<ServiceCommand> ParseServiceCommand(const std::vector<std::string>& args) {
  if (args.empty())
    return std::nullopt;
  const std::string& first = args.front();
  // One or two leading dashes are dropped, so "--install" and "-install" both give "install".
  const std::string_view name = std::string_view(first).substr(first.starts_with("--")  ? 2
                                                               : first.starts_with("-") ? 1
                                                                                        : 0);
  // An unchanged length means there was no dash, so a bare "install" is not a command.
  if (name.size() == first.size())
    return std::nullopt;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (name == "install")
    return ServiceCommand{ServiceCommandKind::Install, std::move(rest)};
  if (name == "uninstall")
    return ServiceCommand{ServiceCommandKind::Uninstall, std::move(rest)};
  return std::nullopt;
}

int RunServiceCommand(const ServiceCommand& command, std::string_view program, std::ostream& out,
                      std::ostream& err, const ServiceManager& manager) {
  const platform::ServiceIdentity identity = BridgeServiceIdentity();
  if (command.kind == ServiceCommandKind::Uninstall) {
    // Any argument after -uninstall is refused with status 2 before the system is touched.
    if (!command.arguments.empty()) {
      err << "-uninstall takes no further arguments\n";
      return 2;
    }
    if (auto failed = manager.uninstall(identity)) {
      err << failed.message() << "\n";
      return 1;
    }
    out << fmt::format("Service {} removed\n", identity.name);
    return 0;
  }

  // Options the service would reject at every start are refused now, while someone watches.
  const auto parsed = config::ParseStartupOptions(command.arguments, program, kDefaultStem);
  // Without options the parse has ended the run: a zero status sends its message to out, any other
  // status sends it to err, and that status is returned.
  if (!parsed.options) {
    (parsed.exitStatus == 0 ? out : err) << parsed.message;
    return parsed.exitStatus;
  }
  if (auto failed = manager.install(identity, command.arguments)) {
    err << failed.message() << "\n";
    return 1;
  }
  out << fmt::format(
      "Service {} installed; it starts with Windows. Start it now with: sc.exe start {}\n",
      identity.name, identity.name);
  return 0;
}

std::optional<int> RunServiceCommand(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // argv[0] is skipped so that ParseServiceCommand sees the command first.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  const auto command = ParseServiceCommand(args);
  if (!command)
    return std::nullopt;
  const std::string program = argc > 0 ? argv[0] : kDefaultStem;
  const int status = RunServiceCommand(*command, program, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace app
