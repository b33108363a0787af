#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/sample_ring.h"

namespace bridge::usbgw {

// Recordings are 44100 Hz mono, cut into packets of 20 ms.
inline constexpr int kRecordingRate = 44100;
inline constexpr int kRecordingChannels = 1;
inline constexpr std::size_t kRecordingFrameLen =
    std::size_t{kRecordingRate} * kRecordingChannels * 20 / 1000;

// The device side of a recording: cuts what the capture device delivers into 882-sample
// frames and queues each as a packet for the processing chain. The first delivery queues an
// empty packet first, the start of the recording. A frame that finds the queue full is
// dropped and counted on the queue; nothing here ever waits.
class RecordingFramer final : public DeviceCallback {
 public:
  explicit RecordingFramer(SampleRing& packets) : packets_(packets) {}

  void OnPeriod(const std::int16_t* input, std::int16_t* output,
                std::size_t frames) noexcept override;
  // Every full frame is queued; the rest waits in the frame for the next delivery.
  void Take(std::span<const std::int16_t> samples) noexcept;

 private:
  void emit(std::size_t length) noexcept;

  SampleRing& packets_;
  bool started_ = false;
  std::array<std::int16_t, kRecordingFrameLen> frame_{};
  std::size_t filled_ = 0;
};

}  // namespace bridge::usbgw
