#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/core/client_status.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/usbgw/audio_chain.h"
#include "bridge/usbgw/audio_playback.h"
#include "bridge/usbgw/audio_recording.h"
#include "bridge/usbgw/audio_timing.h"
#include "bridge/usbgw/device_lookup.h"
#include "bridge/usbgw/vox.h"
#include "log/logs.h"

namespace bridge::usbgw {

// Playing: a message plays. Stopping: a message is being ended and nothing plays yet; packets
// that come meanwhile are kept for the next message. Stopped: nothing plays.
enum class PlaybackState : int { Playing = 0, Stopping = 1, Stopped = 2 };

// The outcome of an asynchronous playback stop, delivered on the playback-stopped queue.
struct PlaybackStopped {
  base::Error err;
  // The packets that came while the stop was under way now play as the next message: the
  // connector is still sending and keeps the transmitter keyed. That message ends with a
  // PlaybackStopped of its own.
  bool nextMessageStarted = false;
};

// The connector's queues and callbacks that the audio side feeds.
struct AudioLinks {
  // Recorded packets for the link (capacity 250), filled by the chain's destination.
  base::ChannelPtr<core::PcmPacketPtr> outgoing;
  // Results of StopPlaybackAsync; delivered only until Terminate.
  base::ChannelPtr<PlaybackStopped> playbackStopped;
  OutgoingAudioStatus onOutgoingAudioStatus;
  // Reports of dropped recorded packets (4008) and failed conversions (4009).
  base::ChannelPtr<core::LastError> lastErrors;
  // The VOX levels for the level meter (VoxStatus); may be null.
  base::ChannelPtr<double> voxLevels;
};

class Audio;

struct NewAudioResult {
  // Made even when err is set; such an object does nothing but terminate.
  std::unique_ptr<Audio> audio;
  // The failure to register with the shared audio context.
  base::Error err;
};

// Makes the audio object of a USB gateway connector: registers it with the shared audio
// context and starts its processing chain.
NewAudioResult NewAudio(const config::USBGatewayConfig& config, const logging::Logger& log,
                        AudioLinks links, const AudioTiming& timing = {},
                        const VoxClock& voxClock = SystemVoxClock());

// The sound card of a USB gateway connector: plays the link's audio on the playback device,
// one message at a time, and records the capture device into the processing chain. Driven by
// the connector's main task; a restart of the audio library parks and resumes it from whatever
// task asks for the restart, and a short-lived waiter task ends each asynchronously stopped
// message. Lock order: the audio library's lock, then this object's, then a playback's.
class Audio final : public externalaudio::ExternalAudioClient {
  struct Key {
    explicit Key() = default;
  };

 public:
  struct PlayResult {
    // The packet opened the playback device: a new message started.
    bool started = false;
    base::Error err;
  };

  Audio(Key, const config::USBGatewayConfig& config, const logging::Logger& log, AudioLinks links,
        const AudioTiming& timing);
  // Terminates the object if nobody did.
  ~Audio() override;

  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;

  // Selects the configured devices on the shared context and, without a carrier line, starts
  // recording.
  base::Error Init();
  // Ends playback and recording, stops the chain and unregisters from the shared context.
  base::Error Terminate();
  // Parks the object: every device is closed. Safe under the audio library's lock.
  void OnBeforeStop() override;
  // Resumes on the new context: devices selected again (found by name), recording restarted.
  base::Error OnRestarted() override;
  std::string Describe() const override;

  // Plays one packet of the link's audio: the first packet of a message opens the device at
  // its format, later ones are queued as they are. A packet that finds no room within the
  // queue wait ends the message with an error (the device stalled).
  PlayResult OnAudioData(const core::PcmPacketPtr& packet);
  // Ends the current message once the device has played it; the outcome comes later on the
  // playback-stopped queue. While a stop is under way with packets kept for the next message,
  // this ends that next message instead.
  base::Error StopPlaybackAsync();
  // Ends playback and waits for it; packets kept for a next message are dropped.
  base::Error StopPlayback();
  base::Error StartRecording();
  void StopRecording();

  PlaybackState State() const;

  // Registered with the shared audio context: the object can do more than terminate.
  bool IsRegistered() const;
  // Registered and not parked.
  bool IsActive() const;
  bool IsRecording() const;
  // Why the object cannot serve now: not registered, parked, a device not selected or not on
  // the current context, or (with VOX) no recording running. No error when it can.
  base::Error Ready() const;
  // Looks the configured devices up on the current context, quietly and without changing the
  // selection, and tries them: a device in use must still call back within stallAfter, one not
  // in use must open. An idle recording device is opened only when openIdleRecording is set:
  // systems show a microphone-in-use sign for that. No error when the devices are usable.
  base::Error ProbeDevices(std::chrono::milliseconds stallAfter, bool openIdleRecording);

 private:
  friend NewAudioResult NewAudio(const config::USBGatewayConfig&, const logging::Logger&,
                                 AudioLinks, const AudioTiming&, const VoxClock&);

  struct Waiter {
    std::atomic<bool> finished{false};
    std::jthread thread;
  };

  base::Error lookupAndStart(bool resume);
  base::Error startRecordingLocked();
  void stopRecordingLocked();
  PlaybackState stateLocked() const;
  base::Result<std::shared_ptr<AudioPlayback>> startPlaybackLocked(const core::PcmPacket& first);
  // Ends the current message because its device stopped taking samples.
  base::Error endStalledLocked();
  void startWaiterLocked(std::shared_ptr<AudioPlayback> playback, bool endQueued);
  void runWaiter(std::shared_ptr<AudioPlayback> playback, bool endQueued);
  // Waits for the end of the message (if it was queued) and stops the device.
  base::Error finishPlayback(AudioPlayback& playback, bool endQueued);
  // Opens the next message for the kept packets, once no stop is left under way.
  std::shared_ptr<AudioPlayback> openKeptMessage(PlaybackStopped& result);
  // Moves the kept packets into the opened next message; returns the playback to wait for
  // when that message has ended (or stalled) meanwhile, with whether its end was queued.
  std::shared_ptr<AudioPlayback> feedKeptMessage(std::shared_ptr<AudioPlayback> next,
                                                 bool& endQueued);
  // Closes every playback at once; the devices must go.
  void closePlaybacksLocked();
  void deliver(PlaybackStopped result);

  const config::USBGatewayConfig config_;
  logging::Logger log_;
  const AudioTiming timing_;
  AudioLinks links_;
  const bool instantRecording_;
  std::unique_ptr<AudioChain> chain_;
  // Closed by Terminate: waiters stop delivering results.
  base::ChannelPtr<base::Unit> done_;

  mutable std::mutex mu_;
  bool registered_ = false;
  // Active on the shared context: devices may be opened.
  bool initialized_ = false;
  DeviceSelection selection_;
  std::shared_ptr<AudioPlayback> playback_;
  // Playbacks being ended; each is closed before the context may go away.
  std::vector<std::shared_ptr<AudioPlayback>> stopping_;
  // A waiter is moving kept packets into the next message.
  bool resuming_ = false;
  std::vector<core::PcmPacketPtr> nextPlaybackPackets_;
  bool nextMessageEnded_ = false;
  std::unique_ptr<AudioRecording> recording_;
  std::list<Waiter> waiters_;
};

}  // namespace bridge::usbgw
