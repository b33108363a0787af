#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/once_signal.h"
#include "bridge/usbgw/sample_ring.h"

namespace bridge::usbgw {

// The device side of one played message: fills every period the playback device asks for from
// a queue of packets. Packets come at the pace they are played, so the message begins only once
// as much is queued as the device holds (SetDeviceFrames), or the whole message if shorter: the
// device's buffer then bridges the unevenness of their arrival. An empty packet is the end of
// the message: the samples collected for that period are played and silence follows. Once as
// much silence has followed as the device holds, the device has played the whole message and
// Completed is raised, so that stopping it cuts nothing. A queue that runs dry mid-message is
// played as silence.
class PlaybackFeed final : public DeviceCallback {
 public:
  // queueCapacity packets of about packetSamples samples each. With bufferedCopy the samples
  // pass through a byte buffer on their way to the device; the device gets the same bytes.
  PlaybackFeed(int channels, std::size_t queueCapacity, std::size_t packetSamples,
               bool bufferedCopy);

  // Producer side (one task at a time): the queue of packets.
  SampleRing& Queue() { return queue_; }
  // Raised once the device has taken the end of the message.
  const OnceSignal& Completed() const { return completed_; }
  // The frames the device holds, which the feed queues ahead before the message begins and
  // plays as silence after its end. Set before the device starts.
  void SetDeviceFrames(std::size_t frames) { deviceFrames_ = frames; }
  // A feed that is not playing gives silence and leaves the queue alone.
  void SetPlaying(bool playing) { playing_.store(playing, std::memory_order_release); }
  bool IsPlaying() const { return playing_.load(std::memory_order_acquire); }

  void OnPeriod(const std::int16_t* input, std::int16_t* output,
                std::size_t frames) noexcept override;

 private:
  void write(std::span<const std::int16_t> samples, std::int16_t* output) noexcept;
  // True once the queue holds the device's worth of frames or the end of the message.
  bool enoughQueued() noexcept;

  SampleRing queue_;
  OnceSignal completed_;
  std::atomic<bool> playing_{false};
  const int channels_;
  const bool bufferedCopy_;
  std::size_t deviceFrames_ = 0;
  bool begun_ = false;
  // Samples of the oldest queued packet already played.
  std::size_t offset_ = 0;
  bool ended_ = false;
  // Frames of silence given since the end of the message.
  std::size_t framesAfterEnd_ = 0;
  std::array<std::uint8_t, 4096> staging_{};
};

}  // namespace bridge::usbgw
