/*
 * Checks whether the audio side can work. The flag getters and Ready read this object's state
 * under mu_. ProbeDevices lists the devices again and resolves the configured names into a copy of
 * the selection. For each direction it then either checks the stream already running for a stall
 * or test-opens the selected device. A test open uses a shared callback that only writes silence,
 * and the stream is released without being started. ProbeDevices keeps the library's context lock
 * and then mu_ for the whole probe, so the enumerated ids stay usable while devices are opened.
 */
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "bridge/usbgw/audio.h"
#include "bridge/usbgw/device_stream.h"
#include "bridge/usbgw/recording_framer.h"

namespace bridge::usbgw {

namespace {

// Takes the periods of a device opened only to see whether it opens; it is never started.
class IdleCallback final : public DeviceCallback {
 public:
  void OnPeriod(const std::int16_t*, std::int16_t* output, std::size_t frames) noexcept override {
    // A null output buffer has nothing to fill, so only a non-null buffer is zeroed; input is
    // ignored.
    if (output != nullptr)
      std::fill(output, output + frames, std::int16_t{0});
  }
};

base::Error tryOpen(externalaudio::DeviceType type, const externalaudio::DeviceInfo& device) {
  // Static so the callback outlives every stream opened with it; it keeps no state, so all calls
  // share one instance.
  static IdleCallback idle;
  // Any type other than Playback takes the recording rate. For playback, a device default of 48000
  // opens at 48000, and a default of 0 falls back to kLinkSampleRate.
  const bool playback = type == externalaudio::DeviceType::Playback;
  // The recording's own format; for playback one channel at the device's own rate.
  const int rate = playback
                       ? (device.defaultSampleRate > 0 ? static_cast<int>(device.defaultSampleRate)
                                                       : kLinkSampleRate)
                       : kRecordingRate;
  // One channel in both directions: the test only needs the open to succeed.
  auto stream = DeviceStream::Open(type, device.id, 1, rate, idle);
  if (!stream)
    return stream.error().Wrap(fmt::format(
        "{} device {} cannot be opened: ", playback ? "playback" : "recording", device.name));
  // The stream is released on return without Start having been called.
  return {};
}

// Tells apart no selection at all and a selection whose device was not found (id kAbsentDevice).
base::Error presence(const std::optional<externalaudio::DeviceInfo>& device, const char* kind) {
  if (!device)
    return base::Errorf("no {} device selected", kind);
  if (device->id == kAbsentDevice)
    return base::Errorf("{} device {} is not available", kind, device->name);
  return {};
}

}  // namespace

bool Audio::IsRegistered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

bool Audio::IsActive() const {
  std::lock_guard lock(mu_);
  // Both are needed: registration without an initialized context is not active.
  return registered_ && initialized_;
}

bool Audio::IsRecording() const {
  std::lock_guard lock(mu_);
  return recording_ != nullptr;
}

// The checks run in this order and the first failure is returned. The last one fails only when
// instant recording is configured but no recording exists.
base::Error Audio::Ready() const {
  std::lock_guard lock(mu_);
  if (!registered_)
    return base::Error("audio not initialized properly");
  if (!initialized_)
    return externalaudio::ContextNotInitializedError();
  if (auto err = presence(selection_.playbackDeviceInfo, "playback"))
    return err;
  if (auto err = presence(selection_.recordingDeviceInfo, "recording"))
    return err;
  if (instantRecording_ && recording_ == nullptr)
    return base::Error("audio recording is not running");
  return {};
}

base::Error Audio::ProbeDevices(std::chrono::milliseconds stallAfter, bool openIdleRecording) {
  // The library's lock first, then this object's: the device indices stay valid meanwhile.
  return externalaudio::WithAudioContext([&](externalaudio::AudioContext* context) -> base::Error {
    if (context == nullptr)
      return externalaudio::ContextNotInitializedError();
    auto playbacks = context->GetDevices(externalaudio::DeviceType::Playback);
    if (!playbacks)
      return playbacks.error().Wrap("failed to enumerate playback devices: ");
    auto captures = context->GetDevices(externalaudio::DeviceType::Capture);
    if (!captures)
      return captures.error().Wrap("failed to enumerate recording devices: ");
    std::lock_guard lock(mu_);
    // SelectDevices writes into a copy, so a probe never changes selection_.
    DeviceSelection found = selection_;
    auto lookup = SelectDevices(*playbacks, *captures, config_.playback_device,
                                config_.recording_device, found, false);
    if (lookup.error)
      return lookup.error;
    if (auto err = presence(found.playbackDeviceInfo, "playback"))
      return err;
    if (auto err = presence(found.recordingDeviceInfo, "recording"))
      return err;
    // A device in use for playback, current or stopping, is not opened a second time. Only the
    // current playback is checked for a stall; stopping ones are not checked.
    if (playback_ != nullptr || !stopping_.empty()) {
      if (playback_ != nullptr && playback_->Stalled(stallAfter))
        return base::Errorf("playback device {} stopped taking audio",
                            found.playbackDeviceInfo->name);
    } else if (auto err = tryOpen(externalaudio::DeviceType::Playback, *found.playbackDeviceInfo)) {
      return err;
    }
    if (recording_ != nullptr) {
      if (recording_->Stalled(stallAfter))
        return base::Errorf("recording device {} stopped delivering audio",
                            found.recordingDeviceInfo->name);
    } else if (openIdleRecording) {
      return tryOpen(externalaudio::DeviceType::Capture, *found.recordingDeviceInfo);
    }
    return {};
  });
}

}  // namespace bridge::usbgw
