#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/recording_framer.h"
#include "bridge/usbgw/sample_ring.h"
#include "log/logs.h"

namespace bridge::usbgw {

// One recording from the capture device into the processing chain's source queue, from start
// to stop. Used by the connector's main task only (and by a restart that parks it).
class AudioRecording {
 public:
  // Opens and starts the capture device at 44100 Hz mono (StartInputStream). deviceIndex must
  // come from the current context. A failed start of an opened device is not reported.
  static base::Result<std::unique_ptr<AudioRecording>> Start(int deviceIndex, SampleRing& source,
                                                             const logging::Logger& log);
  // Stops the device if Stop did not.
  ~AudioRecording() = default;

  AudioRecording(const AudioRecording&) = delete;
  AudioRecording& operator=(const AudioRecording&) = delete;

  // Stops and closes the device, then queues the end marker, waiting at most wait for room
  // (StopInputStream). False when the marker found no room.
  bool Stop(std::chrono::milliseconds wait);
  // The device has stopped delivering for `after`, or its stream ended by itself.
  bool Stalled(std::chrono::milliseconds after) const;

  // Made by Start only.
  AudioRecording(SampleRing& source, const logging::Logger& log);

 private:
  logging::Logger log_;
  SampleRing& source_;
  RecordingFramer framer_;
  std::unique_ptr<DeviceStream> device_;
};

}  // namespace bridge::usbgw
