#pragma once

#include <string>
#include <vector>

// The process's command line, recorded once by main so that the diagnostic report can show it.
namespace bridge::core {

void SetProcessArguments(int argc, const char* const* argv);
// The arguments after the program name; empty when none were given or none were recorded.
std::vector<std::string> ProcessArguments();

}  // namespace bridge::core
