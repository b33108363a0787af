#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/core/pcm_packet.h"
#include "log/logs.h"

namespace bridge::audiotracer {

// The cleanup period (and age limit) when trace_cleanup_minutes is 0 or less.
inline constexpr std::chrono::minutes kDefaultDeletionDuration{10};
// The longest cleanup period: longer settings are cut to it, so that the tracer's clock
// arithmetic (in nanoseconds) cannot overflow into a period in the past and a busy loop.
inline constexpr std::chrono::hours kMaxDeletionDuration{24 * 365 * 10};

// The cleanup period for a trace_cleanup_minutes setting.
std::chrono::milliseconds DeletionDurationFor(std::int64_t minutes);

// Records the voice messages that pass a Channel API connector, one WAV file per message, and
// deletes old trace files from its folder. One tracer per tracing connector.
class AudioTracer {
 public:
  // deletionDuration is both the cleanup period and the age beyond which a trace file goes; it
  // must be positive and at most kMaxDeletionDuration (DeletionDurationFor gives such a value).
  AudioTracer(logging::Logger log, std::chrono::milliseconds deletionDuration,
              std::string recordingFolder);

  AudioTracer(const AudioTracer&) = delete;
  AudioTracer& operator=(const AudioTracer&) = delete;

  std::chrono::milliseconds DeletionDuration() const { return deletionDuration_; }
  const std::string& RecordingFolder() const { return recordingFolder_; }

  // Appends a copy of the packet to the stream's list. A copy, because the link's other
  // connectors may convert the shared packet in place after it has been traced.
  void AddPacket(std::int64_t streamId, const core::PcmPacket& packet);
  void ClearPackets(std::int64_t streamId);
  // Drops every stream, for messages that will never end normally (the connection is gone).
  void ClearAll();
  std::size_t StreamCount() const;

  // Drops the stream and returns its packets (none for an unknown stream), for a caller that
  // takes them under a lock of its own and writes them with WriteWav after releasing it.
  std::vector<core::PcmPacket> TakePackets(std::int64_t streamId);
  // Writes a stream's packets as its trace file "stream_<direction>_<id>_<YYYYMMDD_HHMMSS>.wav"
  // in the folder.
  base::Error WriteWav(const std::vector<core::PcmPacket>& packets, std::int64_t streamId,
                       std::string_view direction) const;

  // The cleanup task: one pass every DeletionDuration, the first one period after the start,
  // until stop is requested.
  void DeleteOldWavFiles(std::stop_token stop);
  // One cleanup pass: deletes the trace files in the folder modified more than DeletionDuration
  // before now.
  void deleteOldWavFilesOnce(std::filesystem::file_time_type now);

 private:
  logging::Logger log_;
  std::chrono::milliseconds deletionDuration_;
  std::string recordingFolder_;
  std::map<std::int64_t, std::vector<core::PcmPacket>> streamMap_;
  mutable std::mutex mu_;
};

// The trace file name for a message written at `when` (local time).
std::string traceFileName(std::string_view direction, std::int64_t streamId,
                          std::chrono::system_clock::time_point when);

// True for names that traceFileName can produce. The cleanup deletes nothing else, so a trace
// folder shared with other recordings loses none of them.
bool isTraceFileName(std::string_view name);

}  // namespace bridge::audiotracer
