/*
 * Runs on the device thread and turns packets from a single-producer queue into device periods.
 * Each period first decides whether the message may begin. It then copies from the oldest packet
 * at offset_, releases packets once they are used up, and pads the rest with zeros. After the end
 * packet it counts silent frames until the device's frames have passed and then raises Completed.
 */
#include "bridge/usbgw/playback_feed.h"

#include <algorithm>
#include <cstring>

namespace bridge::usbgw {

PlaybackFeed::PlaybackFeed(int channels, std::size_t queueCapacity, std::size_t packetSamples,
                           bool bufferedCopy)
    : queue_(queueCapacity, packetSamples), channels_(channels), bufferedCopy_(bufferedCopy) {}

void PlaybackFeed::OnPeriod(const std::int16_t*, std::int16_t* output,
                            std::size_t frames) noexcept {
  const std::size_t wanted = frames * static_cast<std::size_t>(channels_);
  std::size_t written = 0;
  // begun_ latches: once the threshold is met, a queue that later runs dry gives silence, not a
  // new wait.
  begun_ = begun_ || (IsPlaying() && enoughQueued());
  while (begun_ && IsPlaying() && !ended_ && written < wanted) {
    SampleBlock* packet = queue_.ReadSlot();
    if (packet == nullptr)
      break;
    if (packet->samples.empty()) {
      queue_.Release();
      ended_ = true;
      break;
    }
    // wanted, offset_ and take count samples. Example: 2 channels and 256 frames want 512 samples;
    // a 960-sample packet at offset 0 gives 512 and leaves offset_ at 512.
    const std::size_t take = std::min(packet->samples.size() - offset_, wanted - written);
    write(std::span(packet->samples).subspan(offset_, take), output + written);
    written += take;
    offset_ += take;
    if (offset_ == packet->samples.size()) {
      queue_.Release();
      offset_ = 0;
    }
  }
  std::fill(output + written, output + wanted, std::int16_t{0});
  if (ended_) {
    // Counts the frames not filled from the message. Example: the end reached after 200 samples of
    // 256 stereo frames adds 156.
    framesAfterEnd_ += frames - written / static_cast<std::size_t>(channels_);
    if (framesAfterEnd_ >= deviceFrames_)
      completed_.Raise();
  }
}

bool PlaybackFeed::enoughQueued() noexcept {
  std::size_t frames = 0;
  // Looks at queued packets without taking them. With deviceFrames_ at 0 the loop never runs, so
  // the message begins at once.
  for (std::size_t i = 0; frames < deviceFrames_; ++i) {
    const SampleBlock* packet = queue_.Peek(i);
    if (packet == nullptr)
      return false;
    // Reaching the end packet counts as enough, so a message shorter than the device's buffer
    // still begins.
    if (packet->samples.empty())
      return true;
    frames += packet->samples.size() / static_cast<std::size_t>(channels_);
  }
  return true;
}

void PlaybackFeed::write(std::span<const std::int16_t> samples, std::int16_t* output) noexcept {
  if (!bufferedCopy_) {
    std::memcpy(output, samples.data(), samples.size_bytes());
    return;
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(output);
  const auto* source = reinterpret_cast<const std::uint8_t*>(samples.data());
  for (std::size_t done = 0; done < samples.size_bytes();) {
    // Copies at most 4096 bytes per step through staging_, so any length passes without allocating
    // on the device thread.
    const std::size_t chunk = std::min(staging_.size(), samples.size_bytes() - done);
    std::memcpy(staging_.data(), source + done, chunk);
    std::memcpy(bytes + done, staging_.data(), chunk);
    done += chunk;
  }
}

}  // namespace bridge::usbgw
