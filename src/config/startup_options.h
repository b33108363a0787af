#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The startup options -c, -i, -e and -x, in the single-dash syntax: -c name, -c=name, --c name,
// -x, -x=false. Parsing stops at the first argument that is not an option, or after "--".
namespace config {

struct StartupOptions {
  std::string FileName;             // -c, default: the given stem
  std::int64_t InstanceId = 0;      // -i
  std::string Environment = "dev";  // -e
  bool ExtendedLogging = false;     // -x
};

// The outcome of parsing: options, or the text for standard error and the exit status
// (0 after -h or -help, 2 for a malformed or unknown option).
struct StartupParse {
  std::optional<StartupOptions> options;
  std::string message;
  int exitStatus = 0;
};

StartupParse ParseStartupOptions(const std::vector<std::string>& args, std::string_view program,
                                 const std::string& defaultStem);

// The usage text, one option per entry.
std::string StartupUsage(std::string_view program, const std::string& defaultStem);

// Records the process's command line, the one record of it: parsed for the startup options and
// shown by the diagnostic report. The entry point calls it before the configuration is first
// loaded.
void SetStartupArgs(int argc, const char* const* argv);
void SetStartupArgs(std::vector<std::string> argsWithProgram);

// The recorded arguments after the program name; empty when none were given or none recorded.
std::vector<std::string> ProcessArguments();

// Parses the recorded command line. On -h/-help or a bad option it prints the message and the
// usage to standard error and ends the process (status 0 or 2).
StartupOptions GetStartupConfig(const std::string& defaultStem);

}  // namespace config
