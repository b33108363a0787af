/*
 * Keeps each stream's PCM packets in a map guarded by one mutex, writes one stream's packets out
 * as a WAV file, and periodically deletes old trace files from the recording folder. AddPacket
 * appends to a stream's list, and TakePackets removes that whole list so the caller can pass it to
 * WriteWav without holding the lock. Each file name records the direction, the stream id and the
 * local time it was written. The cleanup loop only deletes files whose names isTraceFileName
 * accepts, so other files in the folder are left alone.
 */
#include "bridge/audiotracer/audio_tracer.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/duration_text.h"
#include "bridge/audiotracer/wav_header.h"

namespace bridge::audiotracer {
namespace {

// localtime_s and localtime_r fill a caller-owned tm, unlike std::localtime's shared buffer, so
// concurrent writers each get their own result.
std::tm localTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

bool allDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

std::string errnoText() {
  return std::strerror(errno);
}

// Little-endian 16-bit samples, whatever the host's byte order.
std::vector<char> sampleBytes(const std::vector<std::int16_t>& samples) {
  // Two bytes per sample, low byte first: the sample -2 becomes 0xfffe as uint16_t and is written
  // as 0xfe then 0xff.
  std::vector<char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xff);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

}  // namespace

AudioTracer::AudioTracer(logging::Logger log, std::chrono::milliseconds deletionDuration,
                         std::string recordingFolder)
    : log_(std::move(log)),
      deletionDuration_(deletionDuration),
      recordingFolder_(std::move(recordingFolder)) {}

void AudioTracer::AddPacket(std::int64_t streamId, const core::PcmPacket& packet) {
  std::lock_guard lock(mu_);
  streamMap_[streamId].push_back(packet);
}

void AudioTracer::ClearPackets(std::int64_t streamId) {
  std::lock_guard lock(mu_);
  streamMap_.erase(streamId);
}

void AudioTracer::ClearAll() {
  std::lock_guard lock(mu_);
  streamMap_.clear();
}

std::size_t AudioTracer::StreamCount() const {
  std::lock_guard lock(mu_);
  return streamMap_.size();
}

std::vector<core::PcmPacket> AudioTracer::TakePackets(std::int64_t streamId) {
  std::lock_guard lock(mu_);
  // Extracting the node empties the stream's entry from the map, so the packets are handed over
  // once; an unknown id yields an empty vector.
  auto node = streamMap_.extract(streamId);
  if (node.empty())
    return {};
  return std::move(node.mapped());
}

base::Error AudioTracer::WriteWav(const std::vector<core::PcmPacket>& packets,
                                  std::int64_t streamId, std::string_view direction) const {
  if (packets.empty())
    return base::Errorf("stream ID {} has no packets", streamId);
  const std::filesystem::path path =
      std::filesystem::path(recordingFolder_) /
      traceFileName(direction, streamId, std::chrono::system_clock::now());

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    return base::Errorf("failed to create file: open {}: {}", path.string(), errnoText());
  }

  // Frames for the header are the total sample values divided by the channel count: two stereo
  // packets of 960 values each give 1920 / 2 = 960 frames.
  std::uint64_t values = 0;
  for (const auto& p : packets)
    values += p.GetData().size();
  // Channel count and rate come from the first packet only and are applied to the whole file.
  const int channels = packets.front().GetChannelsNum();
  const int rate = packets.front().GetSampleRate();
  // A zero or negative channel count passes 0 frames, leaving it to generateWavHeader to accept or
  // reject that header.
  const auto header = generateWavHeader(
      channels > 0 ? values / static_cast<std::uint64_t>(channels) : 0, channels, rate);
  if (!header)
    return header.error().Wrap("failed to generate header: ");

  if (!file.write(reinterpret_cast<const char*>(header->data()),
                  static_cast<std::streamsize>(header->size()))) {
    return base::Errorf("failed to write header: write {}: {}", path.string(), errnoText());
  }
  for (const auto& p : packets) {
    const std::vector<char> bytes = sampleBytes(p.GetData());
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      return base::Errorf("failed to write data: write {}: {}", path.string(), errnoText());
    }
  }
  // Written bytes may still be buffered, so a failed flush is the last point where a write error
  // can be reported.
  if (!file.flush()) {
    return base::Errorf("failed to write data: write {}: {}", path.string(), errnoText());
  }
  return {};
}

// Zero or negative minutes select the default, and anything at or above the maximum is capped at
// it: with a 60-minute maximum, 90 gives the maximum.
std::chrono::milliseconds DeletionDurationFor(std::int64_t minutes) {
  if (minutes <= 0)
    return kDefaultDeletionDuration;
  if (minutes >= std::chrono::duration_cast<std::chrono::minutes>(kMaxDeletionDuration).count())
    return kMaxDeletionDuration;
  return std::chrono::minutes(minutes);
}

void AudioTracer::DeleteOldWavFiles(std::stop_token stop) {
  log_.Printf("Starting deletion of old WAV files in {} older than {}\n", recordingFolder_,
              base::DurationText(deletionDuration_));
  std::mutex mu;
  // The predicate is never true, so wait_until returns false both on timeout and on a stop
  // request; the stop_requested check is what ends the loop. The first pass runs one full period
  // after start.
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + deletionDuration_;
  while (!wake.wait_until(lock, stop, next, [] { return false; }) && !stop.stop_requested()) {
    deleteOldWavFilesOnce(std::filesystem::file_time_type::clock::now());
    next += deletionDuration_;
    // A pass that overran its period does not leave a burst of passes behind.
    const auto now = std::chrono::steady_clock::now();
    if (next < now)
      next = now + deletionDuration_;
  }
}

void AudioTracer::deleteOldWavFilesOnce(std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator dir(recordingFolder_, ec);
  if (ec) {
    log_.Printf("failed to read directory: open {}: {}\n", recordingFolder_, ec.message());
    return;
  }
  for (const fs::directory_entry& entry : dir) {
    const std::string name = entry.path().filename().string();
    std::error_code typeEc;
    // The error-code overload of is_directory returns false on failure, so an entry whose type
    // cannot be read is still judged by its name.
    if (entry.is_directory(typeEc) || !isTraceFileName(name))
      continue;
    std::error_code infoEc;
    const auto modified = entry.last_write_time(infoEc);
    if (infoEc) {
      log_.Printf("failed to get file info: {}: {}\n", name, infoEc.message());
      continue;
    }
    // A file whose age is exactly the deletion duration is kept.
    if (now - modified <= deletionDuration_)
      continue;
    const fs::path path = (fs::path(recordingFolder_) / name).lexically_normal();
    std::error_code removeEc;
    // remove returns false without an error when the file is already gone, and that case is not
    // logged.
    if (fs::remove(path, removeEc)) {
      log_.Printf("Deleted file: {}\n", path.string());
    } else if (removeEc) {
      log_.Printf("failed to delete file: remove {}: {}\n", path.string(), removeEc.message());
    }
  }
}

std::string traceFileName(std::string_view direction, std::int64_t streamId,
                          std::chrono::system_clock::time_point when) {
  const std::tm tm = localTime(when);
  // The direction is written into the name unchanged, but isTraceFileName only matches "Incoming"
  // and "Outgoing", so files written with any other direction are never deleted.
  return fmt::format("stream_{}_{}_{:04}{:02}{:02}_{:02}{:02}{:02}.wav", direction, streamId,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

bool isTraceFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "stream_";
  constexpr std::string_view kSuffix = ".wav";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  if (name.starts_with("Incoming_")) {
    // 9 is the length of "Incoming_" and of "Outgoing_".
    name.remove_prefix(9);
  } else if (name.starts_with("Outgoing_")) {
    name.remove_prefix(9);
  } else {
    return false;
  }
  // <id>_<YYYYMMDD>_<HHMMSS>; the id may carry a minus sign.
  if (name.size() < 17)
    return false;
  // The time suffix is 16 characters, "_" plus 8 digits plus "_" plus 6 digits; in
  // "42_YYYYMMDD_HHMMSS", with letters standing for digits, the remaining id is "42". The earlier
  // size check of 17 ensures at least one id character.
  const std::string_view time = name.substr(name.size() - 16);
  if (time[0] != '_' || !allDigits(time.substr(1, 8)) || time[9] != '_' ||
      !allDigits(time.substr(10, 6))) {
    return false;
  }
  std::string_view id = name.substr(0, name.size() - 16);
  // A lone "-" leaves an empty id, which allDigits rejects.
  if (id.starts_with('-'))
    id.remove_prefix(1);
  return allDigits(id);
}

}  // namespace bridge::audiotracer
