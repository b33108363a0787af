/*
 * Implements SampleRing with two counts that only grow: the producer advances writeCount_ with
 * Publish, and the consumer advances readCount_ with Release. Their difference is the number of
 * published blocks not yet released. A block is filled between WriteSlot and Publish, and read
 * between ReadSlot (or Peek) and Release. Each release store pairs with the other side's acquire
 * load, so a block's contents are visible before its count is.
 */
#include "bridge/usbgw/sample_ring.h"

#include <algorithm>

namespace bridge::usbgw {

SampleRing::SampleRing(std::size_t capacity, std::size_t reserve) : blocks_(capacity) {
  for (auto& block : blocks_)
    block.samples.reserve(reserve);
}

SampleBlock* SampleRing::WriteSlot() noexcept {
  const std::size_t written = writeCount_.load(std::memory_order_relaxed);
  // E.g. capacity 4, written 7, read 3 gives 4, so the ring is full. With capacity 0 this always
  // returns null, so the modulo below is never reached with zero.
  if (written - readCount_.load(std::memory_order_acquire) >= blocks_.size())
    return nullptr;
  return &blocks_[written % blocks_.size()];
}

void SampleRing::Publish() noexcept {
  writeCount_.fetch_add(1, std::memory_order_release);
}

bool SampleRing::TryPush(std::span<const std::int16_t> samples, int channels, int sampleRate) {
  SampleBlock* block = WriteSlot();
  if (block == nullptr)
    return false;
  block->samples.resize(samples.size());
  std::copy(samples.begin(), samples.end(), block->samples.begin());
  block->channels = channels;
  block->sampleRate = sampleRate;
  Publish();
  return true;
}

SampleBlock* SampleRing::ReadSlot() noexcept {
  const std::size_t read = readCount_.load(std::memory_order_relaxed);
  if (read == writeCount_.load(std::memory_order_acquire))
    return nullptr;
  return &blocks_[read % blocks_.size()];
}

SampleBlock* SampleRing::Peek(std::size_t index) noexcept {
  const std::size_t read = readCount_.load(std::memory_order_relaxed);
  // E.g. with 2 published blocks, index 0 and 1 return blocks and index 2 returns null.
  if (writeCount_.load(std::memory_order_acquire) - read <= index)
    return nullptr;
  return &blocks_[(read + index) % blocks_.size()];
}

void SampleRing::Release() noexcept {
  readCount_.fetch_add(1, std::memory_order_release);
}

void SampleRing::CountDropped() noexcept {
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t SampleRing::TakeDropped() noexcept {
  return dropped_.exchange(0, std::memory_order_relaxed);
}

std::size_t SampleRing::Size() const noexcept {
  return writeCount_.load(std::memory_order_acquire) - readCount_.load(std::memory_order_acquire);
}

}  // namespace bridge::usbgw
