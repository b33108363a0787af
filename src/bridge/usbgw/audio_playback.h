#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/playback_feed.h"
#include "log/logs.h"

namespace bridge::usbgw {

// One message played on the playback device: the device is opened at the format of the
// message's first packet and fed from a queue that holds rate x 20 / 1000 packets. Queueing
// and stopping may come from different tasks (the connector's, a stop waiter's, a restart's);
// the object's own lock keeps them apart. Never held by the device thread.
class AudioPlayback {
 public:
  // How a wait for the end of the message ended.
  enum class Ending { Completed, Closed, TimedOut };

  // Opens and starts the device (StartOutputStream). deviceIndex must come from the current
  // context.
  static base::Result<std::unique_ptr<AudioPlayback>> Start(int deviceIndex, int channels,
                                                            int sampleRate, bool bufferedCopy,
                                                            const logging::Logger& log);
  ~AudioPlayback();

  AudioPlayback(const AudioPlayback&) = delete;
  AudioPlayback& operator=(const AudioPlayback&) = delete;

  // Queues a packet's samples, waiting at most wait for room; false when no room came (the
  // device no longer takes samples) or the playback is closed.
  bool Queue(const core::PcmPacket& packet, std::chrono::milliseconds wait);
  // Queues the end of the message, waiting at most wait for room.
  bool QueueEnd(std::chrono::milliseconds wait);
  // Waits until the device has played the end of the message, the playback has been closed by
  // somebody else, or timeout has passed.
  Ending WaitForEnd(std::chrono::steady_clock::duration timeout) const;
  // Stops and closes the device: once it has played what it holds, or at once when timedOut.
  // Later calls do nothing and succeed.
  base::Error Stop(bool timedOut);
  bool IsClosed() const;
  // The open device has stopped calling back for `after`, or its stream ended by itself.
  bool Stalled(std::chrono::milliseconds after) const;

  // Made by Start only.
  AudioPlayback(int channels, int sampleRate, bool bufferedCopy, const logging::Logger& log);

 private:
  bool queueSamples(std::span<const std::int16_t> samples, std::chrono::milliseconds wait);

  logging::Logger log_;
  const int channels_;
  const int sampleRate_;
  PlaybackFeed feed_;
  mutable std::mutex mu_;
  std::unique_ptr<DeviceStream> device_;  // guarded by mu_; null once closed
};

}  // namespace bridge::usbgw
