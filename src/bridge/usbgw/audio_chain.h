#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bridge/config/config_model.h"
#include "bridge/core/client_status.h"
#include "bridge/usbgw/audio_destination.h"
#include "bridge/usbgw/audio_processor.h"
#include "bridge/usbgw/audio_timing.h"
#include "bridge/usbgw/error_report.h"
#include "bridge/usbgw/sample_ring.h"
#include "bridge/usbgw/vox.h"
#include "log/logs.h"

namespace bridge::usbgw {

// The rate of every packet the chain hands to the link.
inline constexpr int kLinkSampleRate = 8000;
// Packets the chain's source queue holds.
inline constexpr std::size_t kChainSourceCapacity = 250;

using AudioProcessors = std::vector<std::unique_ptr<IAudioProcessor>>;

// The processing chain of recorded audio: the recording queues packets on the chain's source,
// and the chain task passes each through the elements (the VOX, then the resampler) to the
// destination, the connector's outgoing queue. The chain runs from Connect until Terminate,
// across parking and resuming of the audio library, since only the devices close then.
class AudioChain {
 public:
  // lastErrors is the connector's error queue, for the reports of dropped recorded packets
  // (4008) and of failed conversions (4009).
  AudioChain(base::ChannelPtr<core::LastError> lastErrors, const AudioTiming& timing);
  // Terminates the chain if nobody did.
  ~AudioChain();

  AudioChain(const AudioChain&) = delete;
  AudioChain& operator=(const AudioChain&) = delete;

  // The source queue (chSource): a recording's device thread produces, the chain task
  // consumes. One producer at a time.
  SampleRing& Source() { return source_; }
  // Where elements report failures; a report never outlasts the chain.
  ErrorReport Errors() const;

  // Links the elements in order (skipping null ones), appends the destination and starts the
  // chain task.
  void Connect(AudioProcessors elements, base::ChannelPtr<core::PcmPacketPtr> outgoing,
               OutgoingAudioStatus onOutgoingAudioStatus);
  // Raises the stop signal and waits for the chain task to end. Packets still queued are not
  // processed; every element's Stop runs and its next link is cleared. Idempotent.
  void Terminate();

 private:
  void run();
  void reportDropped();

  const AudioTiming timing_;
  base::ChannelPtr<core::LastError> lastErrors_;
  SampleRing source_;
  base::ChannelPtr<base::Unit> stop_;
  AudioProcessors processors_;
  std::jthread task_;
};

// The elements for a connector: [Vox, resampler] when the VOX decides what forms a message
// (no carrier line), [resampler] otherwise.
AudioProcessors GenerateAudioProcessingChain(const config::USBGatewayConfig& config,
                                             const logging::Logger& log, const ErrorReport& errors,
                                             base::ChannelPtr<double> voxLevels,
                                             const VoxClock& clock = SystemVoxClock());

}  // namespace bridge::usbgw
