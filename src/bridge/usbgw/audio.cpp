/*
 * Builds, starts, parks, resumes and ends the sound card of a USB gateway connector. NewAudio
 * makes the object, connects its processing chain and registers it with the shared audio context;
 * only then are registered_ and initialized_ set. Init and OnRestarted both go through
 * lookupAndStart, which lists devices without holding mu_ and then checks under mu_ that the
 * object is still wanted before it keeps the selection and starts recording. OnBeforeStop parks
 * the object by clearing initialized_ and closing devices; Terminate also clears registered_, so
 * nothing can reopen a device afterwards. All of these flags, the playbacks and the recording are
 * guarded by mu_.
 */
#include "bridge/usbgw/audio.h"

#include <fmt/format.h>

#include <utility>

namespace bridge::usbgw {

NewAudioResult NewAudio(const config::USBGatewayConfig& config, const logging::Logger& log,
                        AudioLinks links, const AudioTiming& timing, const VoxClock& voxClock) {
  auto audio = std::make_unique<Audio>(Audio::Key{}, config, log, links, timing);
  // The chain needs no context: it is ready before a restart can resume the object.
  auto chain = std::make_unique<AudioChain>(links.lastErrors, timing);
  chain->Connect(
      GenerateAudioProcessingChain(config, log, chain->Errors(), links.voxLevels, voxClock),
      links.outgoing, links.onOutgoingAudioStatus);
  audio->chain_ = std::move(chain);
  // On failure the chain is dropped and registered_ stays false, so a later Terminate returns at
  // its first check and never reaches the null chain_.
  base::Error err = externalaudio::OnAudioCreated(*audio);
  if (err) {
    audio->chain_.reset();
    return {std::move(audio), err};
  }
  // Once registered, a restart on another task may park or resume the object, so the flags are set
  // under the lock.
  std::lock_guard lock(audio->mu_);
  audio->registered_ = true;
  audio->initialized_ = true;
  return {std::move(audio), {}};
}

Audio::Audio(Key, const config::USBGatewayConfig& config, const logging::Logger& log,
             AudioLinks links, const AudioTiming& timing)
    : config_(config),
      log_(log),
      timing_(timing),
      links_(std::move(links)),
      instantRecording_(!config.rx_serial_port),
      done_(base::MakeChannel<base::Unit>()) {}

// Terminate does nothing for an object that never registered; done_ and waiters_ are still closed
// and joined here for that case.
Audio::~Audio() {
  Terminate();
  done_->Close();
  waiters_.clear();
}

std::string Audio::Describe() const {
  return fmt::format("usb gateway audio (playback '{}', recording '{}')", config_.playback_device,
                     config_.recording_device);
}

// initialized_ is false when NewAudio failed to register or the object is parked.
base::Error Audio::Init() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_) {
      log_.Print("audio not initialized properly");
      return base::Error("audio not initialized properly");
    }
  }
  return lookupAndStart(false);
}

// A terminated object, which is unregistered, resumes nothing and reports no error.
base::Error Audio::OnRestarted() {
  {
    std::lock_guard lock(mu_);
    if (initialized_)
      return base::Error("audio client already up and running");
    if (!registered_)
      return {};
  }
  return lookupAndStart(true);
}

base::Error Audio::lookupAndStart(bool resume) {
  DeviceSelection selection;
  {
    std::lock_guard lock(mu_);
    selection = selection_;
  }
  // Takes the audio library's lock: never while holding this object's.
  auto lookup = LookupDevices(config_.playback_device, config_.recording_device, selection);
  log_.Print(lookup.deviceList);
  std::lock_guard lock(mu_);
  // Parked, terminated, or the devices were listed on a context that a later restart has
  // replaced since: that restart resumes this object on its own context.
  const bool stale = lookup.contextGeneration != 0 &&
                     lookup.contextGeneration != externalaudio::AudioContextGeneration();
  // Example: an Init whose object was parked by OnBeforeStop during the lookup finds initialized_
  // false and returns with no error, keeping the old selection.
  if (!registered_ || stale || (!resume && !initialized_))
    return {};
  // The selection and the active flag are kept even when the lookup failed; only recording is
  // skipped then.
  selection_ = selection;
  initialized_ = true;
  if (lookup.error) {
    log_.Printf("Unable to find matching devices: playback '{}', recording '{}'",
                config_.playback_device, config_.recording_device);
    return lookup.error;
  }
  log_.Printf("will use audio devices: playback '{}', recording '{}'", config_.playback_device,
              config_.recording_device);
  // Set when there is no carrier line (rx_serial_port unset): the VOX decides what forms a
  // message, so it must hear the device at all times.
  if (instantRecording_) {
    if (auto err = startRecordingLocked())
      return err.Wrap("unable to start audio recording: ");
  }
  return {};
}

void Audio::OnBeforeStop() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_)
      return;
    initialized_ = false;
  }
  // StopPlayback runs outside this object's lock; closePlaybacksLocked then catches what a waiter
  // opened meanwhile.
  StopPlayback();
  std::lock_guard lock(mu_);
  closePlaybacksLocked();
  stopRecordingLocked();
}

base::Error Audio::Terminate() {
  log_.Print("Terminating audio client");
  {
    std::lock_guard lock(mu_);
    if (!registered_)
      return {};
    // From here on nothing opens a device: neither a resume nor a waiter.
    registered_ = false;
    initialized_ = false;
  }
  StopPlayback();
  std::list<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    stopRecordingLocked();
    closePlaybacksLocked();
    // Closing done_ stops the waiters from delivering results, before they are moved out and
    // joined below, after the lock is released.
    done_->Close();
    waiters.swap(waiters_);
  }
  waiters.clear();  // joins them; each ends once its playback is closed
  // The chain stops only after the recording that feeds its source has stopped.
  chain_->Terminate();
  return externalaudio::OnAudioTerminate(*this);
}

void Audio::closePlaybacksLocked() {
  // A waiter may have made its next message current after StopPlayback looked.
  if (playback_ != nullptr) {
    playback_->Stop(true);
    playback_.reset();
  }
  for (const auto& playback : stopping_)
    playback->Stop(true);
  // Packets kept for a next message are dropped with the playbacks.
  nextPlaybackPackets_.clear();
  nextMessageEnded_ = false;
}

base::Error Audio::StartRecording() {
  std::lock_guard lock(mu_);
  return startRecordingLocked();
}

base::Error Audio::startRecordingLocked() {
  // The active-recording check comes first, so a second call fails with that error whatever the
  // device state.
  if (recording_ != nullptr)
    return base::Error("audio recording is already active");
  if (!selection_.recordingDeviceInfo)
    return base::Error("no recording device selected");
  log_.Printf("StartRecording: sample rate {}", kRecordingRate);
  if (!initialized_ || chain_ == nullptr)
    return externalaudio::ContextNotInitializedError();
  const auto& device = *selection_.recordingDeviceInfo;
  if (device.id == kAbsentDevice)
    return base::Errorf("recording device {} is not available", device.name);
  auto recording = AudioRecording::Start(device.id, chain_->Source(), log_);
  if (!recording)
    return recording.error();
  recording_ = std::move(recording).value();
  return {};
}

void Audio::StopRecording() {
  std::lock_guard lock(mu_);
  stopRecordingLocked();
}

void Audio::stopRecordingLocked() {
  if (recording_ == nullptr)
    return;
  // Stop is given the queue wait from the timing settings.
  recording_->Stop(timing_.queueRoomWait);
  recording_.reset();
}

}  // namespace bridge::usbgw
