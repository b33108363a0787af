#pragma once

#include <functional>

#include "base/channel.h"
#include "bridge/usbgw/audio_processor.h"

namespace bridge::usbgw {

// Told true for every recorded packet dropped because the connector's outgoing queue was
// full, and false once when packets are queued again after that.
using OutgoingAudioStatus = std::function<void(bool dropped)>;

// The last element of the chain: puts packets on the connector's outgoing queue, never
// waiting.
class AudioDestination final : public IAudioProcessor {
 public:
  AudioDestination(base::ChannelPtr<core::PcmPacketPtr> endpoint, OutgoingAudioStatus onStatus)
      : endpoint_(std::move(endpoint)), onStatus_(std::move(onStatus)) {}

  void PushPacket(const core::PcmPacketPtr& packet) override;
  void SetNext(IAudioProcessor*) override {}
  void Stop() override {}

 private:
  base::ChannelPtr<core::PcmPacketPtr> endpoint_;
  OutgoingAudioStatus onStatus_;
  bool channelFull_ = false;
};

}  // namespace bridge::usbgw
