#include <algorithm>

#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/usbgw/client.h"

// The device checks of a USB gateway connector. While connected, every check period the devices
// in use must still call back and those not in use must open; a failure makes the connector not
// connected. While not connected for want of its devices, every check period the connector looks
// for them (reading the device list anew when they are not found) and, once they are usable,
// restarts the shared audio context and is connected again.
namespace bridge::usbgw {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::chrono::milliseconds Client::checkPeriod() const {
  if (config_.restart_check_period_ms > 0)
    return std::chrono::milliseconds(config_.restart_check_period_ms);
  return timing_.defaultCheckPeriod;
}

void Client::onCheckTick() {
  nextCheck_ = Clock::now() + checkPeriod();
  if (audioDown_) {
    recoverAudio();
    return;
  }
  if (serialDown_)
    return;
  checkConnectedAudio();
}

void Client::checkConnectedAudio() {
  base::Error err = audio_->Ready();
  if (!err)
    err = audio_->ProbeDevices(timing_.streamStallAfter, false);
  if (err) {
    record(FaultCode::kAudioFailed, err.Wrap("audio devices failed: "));
    audioFailed(err);
    return;
  }
  if (config_.usb_audio_restart_period_seconds == 0)
    return;
  const auto period = timing_.restartPeriodUnit *
                      static_cast<std::int64_t>(config_.usb_audio_restart_period_seconds);
  if (!nextAudioRestart_) {
    nextAudioRestart_ = Clock::now() + period;
    return;
  }
  // Never in the middle of a message: the restart waits until the radio is idle.
  const bool idle =
      !state_.IsSending() && !state_.IsReceiving() && audio_->State() == PlaybackState::Stopped;
  if (Clock::now() >= *nextAudioRestart_ && idle) {
    restartOwnAudio();
    nextAudioRestart_ = Clock::now() + period;
  }
}

void Client::restartOwnAudio() {
  log_.Printf("Restarting the audio devices (every {}s)", config_.usb_audio_restart_period_seconds);
  audio_->OnBeforeStop();
  const base::Error resumeErr = audio_->OnRestarted();
  if (auto err = afterAudioRestart()) {
    record(FaultCode::kAudioFailed,
           (resumeErr ? resumeErr : err).Wrap("unable to restart audio: "));
    audioFailed(err);
  }
}

void Client::audioFailed(const base::Error& cause) {
  if (audioDown_)
    return;
  audioDown_ = true;
  nextAudioRestart_.reset();
  lastRescan_ = Clock::now();
  rescanInterval_ = checkPeriod();
  recoveryNote_ = cause.message();
  state_.MarkNotConnected();
  log_.Printf(
      "Audio devices failed; not connected until they are usable again (checked every {}ms)",
      checkPeriod().count());
  audio_->StopRecording();
  stopSending();
  nextCheck_ = Clock::now() + checkPeriod();
}

void Client::noteUnavailable(const base::Error& reason) {
  if (reason.message() == recoveryNote_)
    return;
  recoveryNote_ = reason.message();
  record(FaultCode::kAudioFailed, reason.Wrap("audio devices unavailable: "));
}

bool Client::rescanDue() const {
  // Reading the list anew parks every audio client of the process for a moment.
  const bool alone = externalaudio::WithAudioContext([](externalaudio::AudioContext*) {
    return externalaudio::GetAudioLibraryInstance().clients.size() <= 1;
  });
  return Clock::now() - lastRescan_ >= (alone ? rescanInterval_ : timing_.maxRescanPeriod);
}

void Client::recoverAudio() {
  if (!audio_->IsRegistered()) {
    // Made while the audio library could not start: make it anew.
    audio_.reset();
    auto made = NewAudio(config_, log_, audioLinks_, timing_.audio);
    audio_ = std::move(made.audio);
    if (made.err) {
      noteUnavailable(made.err.Wrap("unable to initialize audio: "));
      return;
    }
    log_.Print("Audio library available again");
    audio_->Init();
  }
  base::Error err = audio_->ProbeDevices(timing_.streamStallAfter, true);
  base::Error restartErr;
  bool restarted = false;
  if (err && rescanDue()) {
    log_.Printf("Audio devices unavailable ({}); reading the device list anew", err.message());
    lastRescan_ = Clock::now();
    rescanInterval_ = std::min(2 * rescanInterval_, timing_.maxRescanPeriod);
    restartErr = externalaudio::RestartAudioLibrary();
    restarted = true;
    err = audio_->ProbeDevices(timing_.streamStallAfter, true);
  }
  if (err) {
    noteUnavailable(err);
    return;
  }
  // An audio object that a restart of the library (this one or another connector's) has
  // already brought back on the usable devices needs no further restart.
  if (!restarted && audio_->Ready()) {
    log_.Print("Audio devices present again; restarting the audio library");
    restartErr = externalaudio::RestartAudioLibrary();
  }
  if (restartErr)
    log_.Printf("Audio library restart: {}", restartErr.message());
  if (auto readyErr = afterAudioRestart()) {
    noteUnavailable((restartErr ? restartErr : readyErr)
                        .Wrap("unable to restart audio library / existing audio instances: "));
    return;
  }
  audioDown_ = false;
  recoveryNote_.clear();
  log_.Print(serialDown_ ? "Audio devices are back; waiting for the serial port"
                         : "Audio devices are back; connected");
  updateConnected();
}

base::Error Client::afterAudioRestart() {
  // Left parked by an earlier restart of the library that could not make a context.
  if (audio_->IsRegistered() && !audio_->IsActive()) {
    log_.Print("Resuming the parked audio");
    audio_->OnRestarted();
  }
  // Parking ended the message being played.
  if (state_.IsSending()) {
    state_.SetSending(false);
    key(false);
  }
  if (auto err = audio_->Ready())
    return err;
  if (config_.rx_serial_port && serial_ != nullptr && serial_->Receiving()) {
    if (auto err = audio_->StartRecording())
      return err;
    state_.SetReceiving(true);
  }
  return {};
}

}  // namespace bridge::usbgw
