#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "bridge/core/pcm_packet.h"

namespace bridge::jps {

// The queue of audio between a JPS gateway and the link, in frames of 2.5 ms of 8000 Hz mono
// audio. An entry is either a frame or the last-frame marker that ends a message. Every
// operation holds the buffer's own lock for its whole run.
class JitterBuffer {
 public:
  static constexpr int kSampleRate = 8000;
  static constexpr int kChannelsNum = 1;
  static constexpr std::chrono::microseconds kFrameDuration{2500};
  static constexpr std::size_t kFrameSamples = 20;  // kSampleRate * kFrameDuration
  // Hard limit on the number of entries (37.5 s of audio); beyond it the oldest is dropped.
  static constexpr std::size_t kFramesCapacityMax = 15000;
  // jitter_buffer_size counts units of 100 ms, that is of 40 frames.
  static constexpr int kFramesPerSizeUnit = 40;

  // jitterBufferSize is the configured size in units of 100 ms.
  explicit JitterBuffer(int jitterBufferSize);

  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // A null packet appends the last-frame marker (nothing on an empty buffer). Otherwise the
  // packet is converted in place to 8000 Hz mono, cut into whole frames (a remainder shorter
  // than a frame is dropped) and appended.
  base::Error PushPacket(const core::PcmPacketPtr& packet);

  // Joins duration / 2.5 ms frames from the front into one packet. Null when the marker or the
  // end of the buffer comes first; the frames taken by this call are then discarded.
  core::PcmPacketPtr PopPacket(std::chrono::microseconds duration);

  // At least framesCapacity entries are queued.
  bool IsFull();
  // The next pop of this duration cannot be served and the message has not ended.
  bool IsStarving(std::chrono::microseconds duration);
  // The last entry is the marker.
  bool ContainsLastFrame();
  void Reset();

  std::size_t Size();
  int FramesCapacity() const { return framesCapacity_; }

 private:
  struct Entry {
    std::array<std::int16_t, kFrameSamples> samples{};
    bool last = false;
  };

  // Ring of entries that grows on demand up to the hard limit, so a buffer costs memory in
  // proportion to the audio it has held, and dropping the oldest never shifts the queue.
  void appendLocked(const Entry& entry);
  Entry& atLocked(std::size_t index) { return ring_[(head_ + index) % ring_.size()]; }
  void popFrontLocked();

  const int framesCapacity_;
  std::mutex mu_;
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace bridge::jps
