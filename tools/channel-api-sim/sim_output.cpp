#include "sim_output.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace channel_api_sim {
namespace {

const auto kStart = std::chrono::steady_clock::now();
std::mutex outputMu;

}  // namespace

void emit(boost::json::object event) {
  event["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - kStart)
                   .count();
  const std::string line = boost::json::serialize(event);
  std::lock_guard lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace channel_api_sim
