#pragma once

#include <string>
#include <string_view>

// How text that may come from peers or from the management API is put into log lines: it can
// neither end a line, start a forged one, nor drive the terminal that shows the log.
namespace logging {

// Appends text with every control character shown as an escape (\r, \t, \n, \x1b, \u0085) and
// every byte that is not part of valid UTF-8 as \xNN. Backslashes stay as they are.
void AppendEscaped(std::string& out, std::string_view text);

// Appends a log entry: escaped as above, except that its final line feed stays the line end and
// each line feed inside it starts a continuation line indented by a tab, so that only the log
// writer starts a line at the margin. With carriageReturn every line end is CR LF.
void AppendLogEntry(std::string& out, std::string_view entry, bool carriageReturn);

}  // namespace logging
