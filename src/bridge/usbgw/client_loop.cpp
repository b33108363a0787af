/*
 * The main task of a USB gateway connector. mainLoop runs startUp, signals the caller, then waits
 * in one select over the last-error, serial-report, carrier, playback-stopped, write and stop
 * channels and the next device-check deadline, so every handler below runs on this one thread and
 * never races another. startUp builds the audio object and the serial port, starts the outgoing
 * task and sets the first check deadline. The handlers update ClientState, key or release the
 * transmitter through the serial port, and mark the audio or serial side down or back. A stop
 * request ends the loop, and stopSequence then tears everything down in a fixed order.
 */
#include <utility>

#include "base/select.h"
#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/usbgw/client.h"

namespace bridge::usbgw {

// Stores code and error even when either is empty, which can overwrite an earlier fault; only a
// real fault with a real error is logged.
void Client::record(FaultCode code, const base::Error& err) {
  state_.SetLastError(CodeOf(code), err);
  if (code != FaultCode::kNone && err)
    log_.Error(err.message(), " : ", CodeOf(code));
}

// ready is answered only after startUp, so Start returns with audio_, serial_ and the first check
// deadline already set.
void Client::mainLoop(base::Reply<base::Unit> ready) {
  startUp();
  ready->Send({});
  for (;;) {
    bool stop = false;
    // A negative result means nextCheck_ passed before any channel had a message, which runs the
    // device checks; an empty optional in a handler is skipped.
    const int fired =
        base::Select(nextCheck_,
                     base::RecvCase(chLastError_,
                                    [&](std::optional<core::LastError> report) {
                                      if (report)
                                        onLastError(*report);
                                    }),
                     base::RecvCase(chSerialPortError_,
                                    [&](std::optional<base::Error> err) {
                                      if (err)
                                        onPortReport(*err);
                                    }),
                     base::RecvCase(chRxState_,
                                    [&](std::optional<bool> active) {
                                      if (active)
                                        onRxState(*active);
                                    }),
                     base::RecvCase(chPlaybackStopped_,
                                    [&](std::optional<PlaybackStopped> result) {
                                      if (result)
                                        onPlaybackStopped(*result);
                                    }),
                     base::RecvCase(chWrite_,
                                    [&](std::optional<PacketWrite> request) {
                                      if (request)
                                        onWrite(*request);
                                    }),
                     base::RecvCase(chStop_, [&](std::optional<base::Reply<base::Unit>> reply) {
                       // Without a reply stopReply_ stays null and stopSequence answers nobody,
                       // but the loop still stops.
                       stopReply_ = reply.value_or(nullptr);
                       stop = true;
                     }));
    if (stop)
      break;
    if (fired < 0)
      onCheckTick();
  }
  stopSequence();
}

void Client::startUp() {
  // The level meter runs only when no serial input line reports the carrier, that is, when the VOX
  // decides it.
  if (!config_.rx_serial_port)
    levelMeter_ = std::jthread([this] { voxStatus_.UpdateVoxValue(); });

  // The links are filled before NewAudio so the audio object gets the channels and callback it
  // reports through; voxLevels is passed only in VOX mode.
  audioLinks_.outgoing = chWritePackets_;
  audioLinks_.playbackStopped = chPlaybackStopped_;
  audioLinks_.onOutgoingAudioStatus = [this](bool dropped) { onOutgoingAudioStatus(dropped); };
  audioLinks_.lastErrors = chLastError_;
  audioLinks_.voxLevels = config_.rx_serial_port ? nullptr : voxLevels_;
  auto made = NewAudio(config_, log_, audioLinks_, timing_.audio);
  audio_ = std::move(made.audio);
  base::Error lastStartError;
  if (made.err) {
    record(FaultCode::kAudioInitFailed, made.err.Wrap("unable to initialize audio: "));
    lastStartError = made.err;
  } else if (auto err = audio_->Init()) {
    // An Init error whose text contains "unable to find", as SelectDevices words it, counts as a
    // missing device; any other Init error is a general audio failure.
    const bool notFound = err.message().find("unable to find") != std::string::npos;
    record(notFound ? FaultCode::kDeviceNotFound : FaultCode::kAudioFailed, err);
    lastStartError = err;
  }
  // Either failure leaves the audio down, and the check ticks then run recoverAudio instead of the
  // connected checks.
  audioDown_ = static_cast<bool>(lastStartError);

  if (!config_.serial_port.empty()) {
    log_.Printf("Will open serial port '{}'", config_.serial_port);
    auto opened = OpenPort(config_, log_, chRxState_, chSerialPortError_, ports_, timing_.serial);
    serial_ = std::move(opened.port);
    if (opened.err) {
      record(FaultCode::kSerialFailed, opened.err);
      // An open error marks the serial side down only when the port is not open at all; an error
      // on a port that did open leaves it up.
      serialDown_ = !serial_->IsOpen();
    }
  }

  // The outgoing task starts even when the audio is down, so its loop exists before any recovery.
  outgoing_ = std::jthread([this] { outgoingLoop(); });
  if (audioDown_) {
    recoveryNote_ = lastStartError.message();
    log_.Printf("Audio devices unavailable; looking for them every {}ms", checkPeriod().count());
  }
  updateConnected();
  // The first check comes one period from now, and the rescan back-off starts at one check period
  // too.
  nextCheck_ = std::chrono::steady_clock::now() + checkPeriod();
  lastRescan_ = std::chrono::steady_clock::now();
  rescanInterval_ = checkPeriod();
}

// Order matters: the audio stops first, the outgoing task's channels are closed before it is
// joined, and only then is the stop answered and ended_ closed, so a waiting Stop returns after
// all tasks have ended.
void Client::stopSequence() {
  log_.Print("processing the stop cmd");
  audio_->Terminate();
  log_.Print("audio terminated");
  voxLevels_->Close();
  if (levelMeter_.joinable())
    levelMeter_.join();
  if (serial_ != nullptr) {
    serial_->Stop();
    log_.Print("serial port closed");
  }
  state_.SetSending(false);
  chWritePackets_->Close();
  log_.Print("chWritePackets closed");
  chPlaybackStopped_->Close();
  log_.Print("chPlaybackStopped closed");
  if (outgoing_.joinable())
    outgoing_.join();
  log_.Print("outgoing loop finished");
  state_.MarkNotConnected();
  if (stopReply_ != nullptr)
    stopReply_->Send({});
  log_.Print("stop cmd finished");
  log_.Print("mainLoop stopped");
  ended_->Close();
  service_.Jobs.Done();
}

// Connected only while neither side is down; MarkConnected keeps the first timestamp if already
// connected.
void Client::updateConnected() {
  if (serialDown_ || audioDown_)
    state_.MarkNotConnected();
  else
    state_.MarkConnected();
}

void Client::key(bool active) {
  // Keying is a no-op without a serial port or when the port's output line is not configured for
  // TX.
  if (serial_ == nullptr || !config_.tx_serial_port)
    return;
  base::Error err = serial_->SetTxActive(active);
  if (!err)
    return;
  // Releasing a closed port is moot: it was released when it closed.
  if (!active && !serial_->IsOpen())
    return;
  record(FaultCode::kSerialFailed,
         err.Wrap(active ? "failed to set TX state: " : "failed to clear TX state: "));
}

// A report without an error is only logged: the stored last error is kept.
void Client::onLastError(const core::LastError& report) {
  if (report.Err) {
    state_.SetLastError(report.Code, report.Err);
    log_.Error(report.Err.message());
  } else {
    log_.Printf("Registered non-critical failure #{}", report.Code);
  }
}

void Client::onPortReport(const base::Error& err) {
  // An error takes the serial side down and stops recording, since the carrier line can no longer
  // be trusted; an empty report is a request to try reopening.
  if (err) {
    record(FaultCode::kSerialPortFailed, err);
    audio_->StopRecording();
    serialDown_ = true;
    state_.MarkNotConnected();
    return;
  }
  // Reports queued behind one that has already brought the port back.
  if (!serialDown_ && serial_->IsOpen())
    return;
  // A failed reopen keeps serialDown_ set; a later empty report tries again.
  if (serial_->Reopen())
    return;
  log_.Printf("Serial port '{}' is open again; restarting the audio library", config_.serial_port);
  serialDown_ = false;
  // The library restart's error is only logged; afterAudioRestart decides whether the audio is
  // usable.
  const base::Error restartErr = externalaudio::RestartAudioLibrary();
  if (restartErr)
    log_.Printf("Audio library restart: {}", restartErr.message());
  if (auto err = afterAudioRestart()) {
    // The port stays open: the device checks bring the audio back.
    record(FaultCode::kAudioFailed, (restartErr ? restartErr : err)
                                        .Wrap("unable to restart audio library / existing audio "
                                              "instances: "));
    audioFailed(err);
    return;
  }
  // Success here brings the audio back too, so both flags are clear and the connector connects.
  audioDown_ = false;
  log_.Print("Serial port and audio devices are back; connected");
  updateConnected();
}

void Client::onRxState(bool active) {
  // Carrier loss always stops recording and clears receiving, even while the audio is down.
  if (!active) {
    audio_->StopRecording();
    state_.SetReceiving(false);
    return;
  }
  if (audioDown_) {
    log_.Print("Carrier active while the audio devices are unavailable: not recording");
    return;
  }
  // Already started when the carrier outlasted a restart of the audio.
  if (audio_->IsRecording()) {
    state_.SetReceiving(true);
    return;
  }
  if (auto err = audio_->StartRecording()) {
    record(FaultCode::kAudioFailed,
           err.Wrap("unable to start audio recording on RX state change: "));
    audioFailed(err);
    return;
  }
  state_.SetReceiving(true);
}

void Client::onPlaybackStopped(const PlaybackStopped& result) {
  // A failed close still ends the message below unless the next message already began.
  if (result.err) {
    record(FaultCode::kAudioFailed, result.err.Wrap("failed to close audio playback stream: "));
    audioFailed(result.err);
  }
  // The packets kept during the stop play as the next message: still sending, still keyed.
  if (result.nextMessageStarted)
    return;
  state_.SetSending(false);
  key(false);
}

void Client::onWrite(const PacketWrite& request) {
  // Writes while not connected are refused with an error sent to the writer and recorded as not
  // ready.
  if (!state_.IsReady()) {
    const base::Error notConnected("USB Gateway not connected");
    record(FaultCode::kNotReady, notConnected);
    request.chResult->Send(notConnected);
    // A message cut by a failure must still end: nothing may stay keyed.
    if (request.pcmPacket == nullptr)
      stopSending();
    return;
  }
  // The end of a message is answered at once; the key is released later by onPlaybackStopped once
  // the stream has closed.
  if (request.pcmPacket == nullptr) {
    log_.Print("Last packet - start closing the stream");
    request.chResult->Send({});
    endMessage();
    return;
  }
  auto played = audio_->OnAudioData(request.pcmPacket);
  if (played.err) {
    record(FaultCode::kAudioFailed,
           played.err.Wrap("unable to start audio playback on TX state change: "));
    request.chResult->Send(played.err);
    audioFailed(played.err);
    return;
  }
  // Only the first packet of a message starts the stream, so sending and keying happen once per
  // message.
  if (played.started) {
    log_.Print("First packet, starting playback stream");
    state_.SetSending(true);
    key(true);
  }
  request.chResult->Send({});
}

void Client::stopSending() {
  if (!state_.IsSending())
    return;
  // A truthy result is a stop error: no stopped report will come, so sending ends and the key is
  // released here; on success onPlaybackStopped does both.
  if (audio_->StopPlaybackAsync()) {
    state_.SetSending(false);
    key(false);
  }
}

void Client::endMessage() {
  // Same as stopSending, but the failure is recorded and the TX line is cleared directly, ignoring
  // that call's own error.
  if (auto err = audio_->StopPlaybackAsync()) {
    record(FaultCode::kAudioFailed, err.Wrap("unable to stop: "));
    state_.SetSending(false);
    if (serial_ != nullptr && config_.tx_serial_port)
      serial_->SetTxActive(false);
  }
}

}  // namespace bridge::usbgw
