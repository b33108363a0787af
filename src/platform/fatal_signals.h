#pragma once

#include <span>

namespace platform {

// The signals that end a process with a crash on this system.
std::span<const int> FatalSignals();

// The signal's short name without "SIG" ("SEGV") and its description; "?" and "" when unknown.
const char* SignalAbbreviation(int signal);
const char* SignalDescription(int signal);

// Calls handler for each fatal signal. The handler runs once: the signal's default action is
// back in place when it runs, so raising the signal again ends the process as it would have.
// Where the system allows, it runs on a stack of its own so that a stack overflow is reported.
void InstallFatalSignalHandler(void (*handler)(int));

}  // namespace platform
