/*
 * Keeps a copy of the command-line arguments, without the program name, in a function-local static
 * guarded by its own mutex. Recording and reading may therefore happen on different threads, and
 * each read returns a copy.
 */
#include "bridge/core/process_arguments.h"

#include <mutex>

namespace bridge::core {

namespace {

struct Recorded {
  std::mutex mu;
  std::vector<std::string> arguments;
};

Recorded& recorded() {
  static Recorded instance;
  return instance;
}

}  // namespace

void SetProcessArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i]);
  Recorded& r = recorded();
  std::lock_guard lock(r.mu);
  r.arguments = std::move(arguments);
}

std::vector<std::string> ProcessArguments() {
  Recorded& r = recorded();
  std::lock_guard lock(r.mu);
  return r.arguments;
}

}  // namespace bridge::core
