#pragma once

#include <chrono>
#include <string>

// The time stamps written by the loggers and the rotating log file writer.
namespace logging {

// Local time as in log lines: "Oct 27 14:03:09.123", "Oct  7 09:03:09.123".
std::string LogLineTime(std::chrono::system_clock::time_point when);

// Local time as in the standard logger's prefix: "2025/10/27 14:03:09".
std::string StdLoggerTime(std::chrono::system_clock::time_point when);

// Local time as in the auxiliary start-up logger's lines: "2025-10-27T14:03:09.123".
std::string AuxLoggerTime(std::chrono::system_clock::time_point when);

// UTC time as in rotated log file names: "2025-10-27T14-03-09.123".
std::string RotationTime(std::chrono::system_clock::time_point when);

}  // namespace logging
