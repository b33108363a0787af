#pragma once

#include <boost/json/object.hpp>

// The simulator's report: one JSON object per line on standard output, each with "t" (the
// milliseconds since the simulator started), "t_us" (the same in microseconds) and "wall_us"
// (microseconds since the Unix epoch, to compare with the JPS gateway simulator's report).
namespace channel_api_sim {

void emit(boost::json::object event);

}  // namespace channel_api_sim
