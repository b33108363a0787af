/*
 * Stamps each event with elapsed and wall-clock microseconds, serializes it as one JSON line, and
 * writes it under a single mutex so concurrent lines never interleave. emitRecv targets the record
 * file once openRecordFile succeeds.
 */
#include "sim_output.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace jps_gateway_sim {

namespace {

std::mutex outputMu;
std::FILE* recordFile = nullptr;
const auto startTime = std::chrono::steady_clock::now();

void write(std::FILE* out, boost::json::object& event) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - startTime)
                      .count();
  // Integer division truncates, so 2500 microseconds gives t = 2.
  event["t"] = us / 1000;
  event["t_us"] = us;
  // Wall-clock time lets reports of several simulators be compared with each other.
  event["wall_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Serializing before locking keeps only the write and flush inside the mutex.
  const std::string line = boost::json::serialize(event) + "\n";
  std::lock_guard lock(outputMu);
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushing after every line makes each event visible in the output at once.
  std::fflush(out);
}

}  // namespace

bool openRecordFile(const std::string& path) {
  std::lock_guard lock(outputMu);
  recordFile = std::fopen(path.c_str(), "w");
  return recordFile != nullptr;
}

void emit(boost::json::object event) {
  write(stdout, event);
}

void emitRecv(boost::json::object event) {
  write(recordFile ? recordFile : stdout, event);
}

}  // namespace jps_gateway_sim
