#include "bridge/jps/jitter_buffer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace bridge::jps {

namespace {

constexpr std::size_t kInitialRing = 64;
// A ring grown past this by a long message is given back when the message ends.
constexpr std::size_t kKeepRingUpTo = 4096;
// A rate r reaches a multiple of 8000 = 2^6 * 125 by doubling only when 125 divides it, and
// then within six doublings.
constexpr int kMaxDoublings = 6;

base::Error convertPacket(core::PcmPacket& packet) {
  const int rate = packet.GetSampleRate();
  if (rate > 0 && rate % 125 == 0) {
    // A rate too large to double is left to the downsampler, which refuses it.
    for (int i = 0; i < kMaxDoublings && packet.GetSampleRate() % JitterBuffer::kSampleRate != 0 &&
                    packet.GetSampleRate() <= std::numeric_limits<int>::max() / 2;
         ++i) {
      if (base::Error err = packet.Upsample(packet.GetSampleRate() * 2)) {
        return err.Wrap("Failed to resample PCM packet: ");
      }
    }
  }
  // Rates that never reach a multiple of 8000 fail here with the downsampler's own message.
  if (base::Error err = packet.Downsample(JitterBuffer::kSampleRate)) {
    return err.Wrap("Failed to resample PCM packet: ");
  }
  if (base::Error err = packet.ConvertToMono()) {
    return err.Wrap("Failed to convert PCM packet to mono: ");
  }
  return {};
}

}  // namespace

// The size comes from the configuration file; a huge one must not overflow into a negative
// capacity, which would make the buffer count as full at once.
JitterBuffer::JitterBuffer(int jitterBufferSize)
    : framesCapacity_(static_cast<int>(
          std::min<long long>(static_cast<long long>(jitterBufferSize) * kFramesPerSizeUnit,
                              std::numeric_limits<int>::max()))) {}

base::Error JitterBuffer::PushPacket(const core::PcmPacketPtr& packet) {
  std::lock_guard lock(mu_);
  if (!packet) {
    if (size_ > 0) {
      Entry marker;
      marker.last = true;
      appendLocked(marker);
    }
    return {};
  }
  if (base::Error err = convertPacket(*packet)) {
    return err;
  }
  const auto& data = packet->GetData();
  Entry frame;
  for (std::size_t offset = 0; offset + kFrameSamples <= data.size(); offset += kFrameSamples) {
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), kFrameSamples,
                frame.samples.begin());
    appendLocked(frame);
  }
  return {};
}

core::PcmPacketPtr JitterBuffer::PopPacket(std::chrono::microseconds duration) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::size_t>(duration / kFrameDuration);
  std::vector<std::int16_t> samples;
  samples.reserve(n * kFrameSamples);
  for (std::size_t i = 0; i < n; ++i) {
    if (size_ == 0) {
      return nullptr;
    }
    const Entry& front = atLocked(0);
    if (front.last) {
      popFrontLocked();
      return nullptr;
    }
    samples.insert(samples.end(), front.samples.begin(), front.samples.end());
    popFrontLocked();
  }
  return core::NewPcmPacket(std::move(samples), kChannelsNum, kSampleRate);
}

bool JitterBuffer::IsFull() {
  std::lock_guard lock(mu_);
  return static_cast<long long>(size_) >= framesCapacity_;
}

bool JitterBuffer::IsStarving(std::chrono::microseconds duration) {
  std::lock_guard lock(mu_);
  if (size_ == 0) {
    return true;
  }
  if (atLocked(size_ - 1).last) {
    return false;
  }
  return static_cast<long long>(size_) < duration / kFrameDuration;
}

bool JitterBuffer::ContainsLastFrame() {
  std::lock_guard lock(mu_);
  return size_ > 0 && atLocked(size_ - 1).last;
}

void JitterBuffer::Reset() {
  std::lock_guard lock(mu_);
  head_ = 0;
  size_ = 0;
  if (ring_.size() > kKeepRingUpTo) {
    ring_ = std::vector<Entry>();
  }
}

std::size_t JitterBuffer::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

void JitterBuffer::appendLocked(const Entry& entry) {
  if (size_ == ring_.size() && ring_.size() < kFramesCapacityMax) {
    std::vector<Entry> grown(
        std::min(std::max(ring_.size() * 2, kInitialRing), kFramesCapacityMax));
    for (std::size_t i = 0; i < size_; ++i) {
      grown[i] = atLocked(i);
    }
    ring_ = std::move(grown);
    head_ = 0;
  }
  if (size_ == ring_.size()) {
    // At the hard limit: the newest entry takes the place of the oldest.
    ring_[head_] = entry;
    head_ = (head_ + 1) % ring_.size();
    return;
  }
  atLocked(size_) = entry;
  ++size_;
}

void JitterBuffer::popFrontLocked() {
  head_ = (head_ + 1) % ring_.size();
  --size_;
}

}  // namespace bridge::jps
