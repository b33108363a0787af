#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bridge::usbgw {

// One entry of a SampleRing: samples with their format, laid out like a PcmPacket. A block
// without samples is a marker (the end of a message, or the start of a recording).
struct SampleBlock {
  std::vector<std::int16_t> samples;
  int channels = 0;
  int sampleRate = 0;
};

// A bounded single-producer, single-consumer queue of sample blocks between a device thread
// and a task. Neither side ever locks, waits or allocates in the ring itself: blocks are made
// once, with room reserved, and reused. Filling a block beyond its reserve allocates on the
// producer's thread, so a producer on a device thread stays within the reserve.
class SampleRing {
 public:
  // capacity blocks, each with room for reserve samples.
  SampleRing(std::size_t capacity, std::size_t reserve);

  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  // Producer: the block to fill next, or null when the ring is full. Nothing is visible to the
  // consumer until Publish.
  SampleBlock* WriteSlot() noexcept;
  void Publish() noexcept;
  // Producer: copies samples into the next block and publishes it; false when the ring is full.
  bool TryPush(std::span<const std::int16_t> samples, int channels, int sampleRate);

  // Consumer: the oldest published block, or null when the ring is empty. Release hands it
  // back to the producer.
  SampleBlock* ReadSlot() noexcept;
  void Release() noexcept;
  // Consumer: the published block index places behind the oldest, or null.
  SampleBlock* Peek(std::size_t index) noexcept;

  // Producer: counts a block it could not queue because the ring was full.
  void CountDropped() noexcept;
  // Consumer: the blocks dropped since the last call.
  std::uint64_t TakeDropped() noexcept;

  std::size_t Capacity() const noexcept { return blocks_.size(); }
  // Published blocks not yet released; exact only on the consumer's thread.
  std::size_t Size() const noexcept;

 private:
  std::vector<SampleBlock> blocks_;
  // Free-running counts of blocks read and written; the block of count c is c % capacity.
  alignas(64) std::atomic<std::size_t> readCount_{0};
  alignas(64) std::atomic<std::size_t> writeCount_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace bridge::usbgw
