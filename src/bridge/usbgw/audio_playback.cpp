/*
 * Plays one message. A device stream pulls samples from a PlaybackFeed whose queue is sized in 20
 * ms packets, while callers push into that queue, polling for room until their wait runs out. mu_
 * guards device_, and a null device_ means closed: queueing then fails and Stop does nothing. The
 * end of a message is an empty push. Once the device has played it, the feed raises Completed,
 * which WaitForEnd polls for.
 */
#include "bridge/usbgw/audio_playback.h"

#include <cmath>

#include "bridge/usbgw/once_signal.h"

namespace bridge::usbgw {

namespace {

// Packets of 20 ms: the queue holds rate x 20 / 1000 of them, each about rate x channels x 20
// / 1000 samples.
std::size_t twentyMs(int sampleRate) {
  // 8000 Hz gives 160; 44100 Hz gives 882.
  return static_cast<std::size_t>(sampleRate) * 20 / 1000;
}

}  // namespace

AudioPlayback::AudioPlayback(int channels, int sampleRate, bool bufferedCopy,
                             const logging::Logger& log)
    : log_(log),
      channels_(channels),
      sampleRate_(sampleRate),
      feed_(channels, twentyMs(sampleRate), twentyMs(sampleRate) * channels, bufferedCopy) {}

AudioPlayback::~AudioPlayback() {
  // Aborts a device that is still open; after an earlier Stop it does nothing.
  Stop(true);
}

base::Result<std::unique_ptr<AudioPlayback>> AudioPlayback::Start(int deviceIndex, int channels,
                                                                  int sampleRate, bool bufferedCopy,
                                                                  const logging::Logger& log) {
  // Rejected before any device is opened.
  if (channels <= 0 || sampleRate <= 0)
    return base::Errorf("invalid playback format: channels {}, sample rate {}", channels,
                        sampleRate);
  log.Printf("Using default format: {}, channels: {}, sample rate: {}", SampleFormatNumber(),
             channels, sampleRate);
  auto playback = std::make_unique<AudioPlayback>(channels, sampleRate, bufferedCopy, log);
  auto device = DeviceStream::Open(externalaudio::DeviceType::Playback, deviceIndex, channels,
                                   sampleRate, playback->feed_);
  if (!device)
    return device.error();
  std::lock_guard lock(playback->mu_);
  playback->device_ = std::move(device).value();
  // Rounded up, plus one packet for the unevenness of the packets' arrival.
  playback->feed_.SetDeviceFrames(static_cast<std::size_t>(
      std::ceil(playback->device_->OutputLatency() * sampleRate) + twentyMs(sampleRate)));
  playback->feed_.SetPlaying(true);
  // On a failed start, the object is destroyed on return, and its destructor closes the opened
  // device.
  if (auto err = playback->device_->Start())
    return err;
  return playback;
}

bool AudioPlayback::Queue(const core::PcmPacket& packet, std::chrono::milliseconds wait) {
  // A packet without samples queues nothing and reports success; only QueueEnd queues an end.
  if (packet.GetData().empty())
    return true;
  return queueSamples(packet.GetData(), wait);
}

bool AudioPlayback::QueueEnd(std::chrono::milliseconds wait) {
  // The empty span is the end marker.
  return queueSamples({}, wait);
}

bool AudioPlayback::queueSamples(std::span<const std::int16_t> samples,
                                 std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  if (device_ == nullptr)
    return false;
  SampleRing& queue = feed_.Queue();
  // mu_ is held for the whole poll, so Stop waits out a pending Queue. The device thread does not
  // take mu_ and keeps draining meanwhile.
  return PollUntil([&] { return queue.TryPush(samples, channels_, sampleRate_); }, wait);
}

AudioPlayback::Ending AudioPlayback::WaitForEnd(std::chrono::steady_clock::duration timeout) const {
  PollUntil([this] { return feed_.Completed().IsRaised() || IsClosed(); }, timeout);
  // Completed is checked first: a playback that finished and was then closed still reads
  // Completed.
  if (feed_.Completed().IsRaised())
    return Ending::Completed;
  return IsClosed() ? Ending::Closed : Ending::TimedOut;
}

bool AudioPlayback::IsClosed() const {
  std::lock_guard lock(mu_);
  return device_ == nullptr;
}

bool AudioPlayback::Stalled(std::chrono::milliseconds after) const {
  std::lock_guard lock(mu_);
  return device_ != nullptr && device_->Stalled(after);
}

base::Error AudioPlayback::Stop(bool timedOut) {
  std::lock_guard lock(mu_);
  if (device_ == nullptr)
    return {};
  // A device that took the end of the message still holds its last periods: let it play them.
  base::Error err = timedOut ? device_->Abort() : device_->Stop();
  // Released after Stop or Abort has returned, so the callback is no longer running when the feed
  // stops playing.
  device_.reset();
  feed_.SetPlaying(false);
  log_.Print("Audio playback stopped");
  return err;
}

}  // namespace bridge::usbgw
