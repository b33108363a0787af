/*
 * Names the crash signals through the C library's lookups and routes them all to one handler that
 * runs on a reserved stack.
 */
#include "platform/fatal_signals.h"

#include <signal.h>
#include <string.h>

#include <array>

namespace platform {

namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT};

}  // namespace

std::span<const int> FatalSignals() {
  return kFatalSignals;
}

const char* SignalAbbreviation(int signal) {
  const char* text = sigabbrev_np(signal);
  return text ? text : "?";
}

const char* SignalDescription(int signal) {
  const char* text = sigdescr_np(signal);
  return text ? text : "";
}

void InstallFatalSignalHandler(void (*handler)(int)) {
  static std::array<char, 64 * 1024> alternateStack;
  stack_t stack{};
  stack.ss_sp = alternateStack.data();
  stack.ss_size = alternateStack.size();
  sigaltstack(&stack, nullptr);

  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Entry restores the default action, so a repeat of the signal takes it; SA_ONSTACK puts the
    // handler on the reserved stack, which stays usable when the thread's own stack has
    // overflowed.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace platform
