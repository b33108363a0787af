#pragma once

#include <boost/json/object.hpp>

#include <string>

// The simulator's report: one JSON object per line, each with "t" (milliseconds since the
// simulator started), "t_us" (the same in microseconds) and "wall_us" (microseconds since the
// Unix epoch, to compare the reports of several simulators). Received datagrams go to the
// record file when one is given, everything else to standard output.
namespace jps_gateway_sim {

// Sends "recv" lines to this file from now on; false when it cannot be opened.
bool openRecordFile(const std::string& path);

void emit(boost::json::object event);
void emitRecv(boost::json::object event);

}  // namespace jps_gateway_sim
