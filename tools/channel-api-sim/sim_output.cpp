/*
 * Stamps each report event with elapsed and wall-clock microseconds and writes it to standard
 * output as one JSON line under a mutex. Each line is flushed at once, so a reader sees it as it
 * happens.
 */
#include "sim_output.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace channel_api_sim {
namespace {

// Captured at static initialisation, so "t" counts from program start.
const auto kStart = std::chrono::steady_clock::now();
std::mutex outputMu;

}  // namespace

void emit(boost::json::object event) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - kStart)
                      .count();
  event["t"] = us / 1000;
  event["t_us"] = us;
  // Wall-clock time lets this report be compared with the JPS gateway simulator's.
  event["wall_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string line = boost::json::serialize(event);
  std::lock_guard lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace channel_api_sim
