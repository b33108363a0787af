#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The template conversion command: "-T FILE" or "--template FILE" turns a gateways template
// file into a whole configuration, in place.
namespace app {

// True when the arguments after the program name are exactly the command and one file path.
bool IsTemplateCommand(const std::vector<std::string>& args);

// Converts the template in the file at path and replaces the file's content with the compact
// configuration text, after closing the file. A file that cannot be opened is reported on out;
// a file that is not a gateways template is left as it is, silently. The exit status is 0 in
// every case.
int ConvertTemplateFile(const std::string& path, std::ostream& out);

// The same with the replacement of the file left to replace (the conversion's own is an atomic
// replacement), so that tests can look at the file as it is being replaced.
using FileReplacer = std::function<base::Error(const std::string& path, std::string_view text)>;
int ConvertTemplateFile(const std::string& path, std::ostream& out, const FileReplacer& replace);

// Runs the command when the command line asks for it and returns its exit status; otherwise
// returns nothing and the program starts normally.
std::optional<int> RunTemplateCommand(int argc, const char* const* argv);

}  // namespace app
