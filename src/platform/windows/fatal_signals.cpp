#include "platform/fatal_signals.h"

#include <signal.h>

#include <array>

namespace platform {

namespace {

struct FatalSignal {
  int number;
  const char* abbreviation;
  const char* description;
};

constexpr std::array<FatalSignal, 4> kFatalSignals = {{
    {SIGSEGV, "SEGV", "Segmentation fault"},
    {SIGILL, "ILL", "Illegal instruction"},
    {SIGFPE, "FPE", "Floating point exception"},
    {SIGABRT, "ABRT", "Aborted"},
}};

constexpr std::array<int, kFatalSignals.size()> kNumbers = {SIGSEGV, SIGILL, SIGFPE, SIGABRT};

const FatalSignal* find(int signal) {
  for (const FatalSignal& known : kFatalSignals) {
    if (known.number == signal)
      return &known;
  }
  return nullptr;
}

}  // namespace

std::span<const int> FatalSignals() {
  return kNumbers;
}

const char* SignalAbbreviation(int signal) {
  const FatalSignal* known = find(signal);
  return known ? known->abbreviation : "?";
}

const char* SignalDescription(int signal) {
  const FatalSignal* known = find(signal);
  return known ? known->description : "";
}

// The C runtime puts the default action back before it calls a handler; it has no alternate
// stack, so a stack overflow ends the process without the report.
void InstallFatalSignalHandler(void (*handler)(int)) {
  for (int signal : kNumbers)
    ::signal(signal, handler);
}

}  // namespace platform
