/*
 * Parses the startup options from a command line that is recorded once per process. SetStartupArgs
 * stores the line in a mutex-guarded static, and ProcessArguments and GetStartupConfig copy it out
 * under that lock. ParseStartupOptions walks the arguments left to right and returns either the
 * options or a message with an exit status. GetStartupConfig parses outside the lock and ends the
 * process on help or on a bad option. If nothing was recorded before GetStartupConfig runs, it
 * parses an empty list, returns the defaults and uses the stem as the program name.
 */
#include "config/startup_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace config {
namespace {

// The single stored copy of the command line, program name included; mu guards args on every read
// and write.
struct RecordedArgs {
  std::mutex mu;
  std::vector<std::string> args;  // program name first
};

// Function-local static, so it is built on first use and that construction is thread-safe.
RecordedArgs& recorded() {
  static RecordedArgs instance;
  return instance;
}

// A 64-bit integer in decimal, or with a 0x, 0o, 0b or leading 0 (octal) prefix, optionally
// signed.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // One leading sign is taken off here; the magnitude is parsed unsigned and the sign is applied
  // at the end.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
  }
  if (base != 10) {
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  // Refuses a second sign after the prefix, as in "--5" or "0x+1".
  if (text.empty() || text[0] == '+' || text[0] == '-')
    return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach 2^63, so "-9223372036854775808" parses, but "9223372036854775808"
  // is refused.
  if (magnitude > kMax + (negative ? 1 : 0))
    return std::nullopt;
  if (negative)
    return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Only these exact spellings count, so "yes" or "TrUe" give nullopt.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t)
      return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f)
      return false;
  }
  return std::nullopt;
}

// Leaves options empty and sets exit status 2; the message is the error, a line feed, then the
// full usage.
StartupParse failure(std::string error, std::string_view program, const std::string& stem) {
  StartupParse out;
  out.message = error + "\n" + StartupUsage(program, stem);
  out.exitStatus = 2;
  return out;
}

}  // namespace

std::string StartupUsage(std::string_view program, const std::string& defaultStem) {
  std::string usage = fmt::format("Usage of {}:\n", program);
  usage += fmt::format(
      "  -c string\n"
      "    \tConfiguration file to use (without the .json extension) (default \"{}\")\n",
      defaultStem);
  usage +=
      "  -e string\n"
      "    \tTarget environment [dev/stage/prod] (default \"dev\")\n"
      "  -i int\n"
      "    \tInstance identifier (generally an integer 2-9)\n"
      "  -x\tWhether to add the service name, environment, and other fields to logging\n";
  return usage;
}

StartupParse ParseStartupOptions(const std::vector<std::string>& args, std::string_view program,
                                 const std::string& defaultStem) {
  StartupOptions options;
  options.FileName = defaultStem;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is empty, is a bare "-", or does not start with '-' ends parsing; it
    // and everything after it are ignored.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2)
        break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x", "-=1" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("malformed option: " + arg, program, defaultStem);
    }
    // Advances past the option itself now, so that args[i] below is the candidate separate value.
    ++i;
    std::optional<std::string> value;
    // The value after '=' may be empty: "-c=" sets FileName to "".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Help wins as soon as it is reached, with exit status 0 and no options, even when later
    // arguments are malformed.
    if (name == "h" || name == "help") {
      StartupParse help;
      help.message = StartupUsage(program, defaultStem);
      return help;
    }
    // -x takes a value only through '='. With "-x false", ExtendedLogging becomes true and parsing
    // stops at "false".
    if (name == "x") {
      if (!value) {
        options.ExtendedLogging = true;
      } else if (auto flag = parseBool(*value)) {
        options.ExtendedLogging = *flag;
      } else {
        return failure(fmt::format("invalid value \"{}\" for option -x: not a boolean", *value),
                       program, defaultStem);
      }
      continue;
    }
    if (name != "c" && name != "e" && name != "i") {
      return failure(fmt::format("unknown option: -{}", name), program, defaultStem);
    }
    // The next argument is taken as the value even when it looks like an option: "-c -x" sets
    // FileName to "-x".
    if (!value) {
      if (i == args.size()) {
        return failure(fmt::format("option needs a value: -{}", name), program, defaultStem);
      }
      value = args[i++];
    }
    // A repeated option overrides the earlier one, since each occurrence simply assigns again.
    if (name == "c") {
      options.FileName = *value;
    } else if (name == "e") {
      options.Environment = *value;
    } else if (auto number = parseInteger(*value)) {
      options.InstanceId = *number;
    } else {
      return failure(fmt::format("invalid value \"{}\" for option -i: not an integer", *value),
                     program, defaultStem);
    }
  }
  StartupParse out;
  out.options = std::move(options);
  return out;
}

// Copies argv, so the caller's array need not outlive this call.
void SetStartupArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    args.emplace_back(argv[i]);
  SetStartupArgs(std::move(args));
}

void SetStartupArgs(std::vector<std::string> argsWithProgram) {
  RecordedArgs& r = recorded();
  const std::lock_guard lock(r.mu);
  r.args = std::move(argsWithProgram);
}

std::vector<std::string> ProcessArguments() {
  RecordedArgs& r = recorded();
  const std::lock_guard lock(r.mu);
  if (r.args.empty())
    return {};
  // Drops the program name, which is the first element.
  return std::vector<std::string>(r.args.begin() + 1, r.args.end());
}

StartupOptions GetStartupConfig(const std::string& defaultStem) {
  std::vector<std::string> args;
  std::string program = defaultStem;
  {
    RecordedArgs& r = recorded();
    const std::lock_guard lock(r.mu);
    if (!r.args.empty()) {
      program = r.args.front();
      args.assign(r.args.begin() + 1, r.args.end());
    }
  }
  StartupParse parsed = ParseStartupOptions(args, program, defaultStem);
  if (parsed.options)
    return *parsed.options;
  // Help text goes to standard error as well and exits with status 0; errors exit with status 2.
  std::fputs(parsed.message.c_str(), stderr);
  std::fflush(stderr);
  std::exit(parsed.exitStatus);
}

}  // namespace config
