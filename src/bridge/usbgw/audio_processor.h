#pragma once

#include "bridge/core/pcm_packet.h"

namespace bridge::usbgw {

// An element of the processing chain of recorded audio. Elements run on the chain task only,
// one packet at a time, and pass their output on to the next element.
class IAudioProcessor {
 public:
  virtual ~IAudioProcessor() = default;
  virtual void PushPacket(const core::PcmPacketPtr& packet) = 0;
  // Sets or (with null) clears the next element; the chain owns every element.
  virtual void SetNext(IAudioProcessor* next) = 0;
  // Releases what the element holds; the chain has stopped.
  virtual void Stop() = 0;
};

// The common part of the elements that pass packets on.
class AudioProcessor : public IAudioProcessor {
 public:
  void SetNext(IAudioProcessor* next) override { next_ = next; }
  void Stop() override {}

 protected:
  // Hands the packet to the next element; dropped when there is none.
  void PushNext(const core::PcmPacketPtr& packet) {
    if (next_ != nullptr)
      next_->PushPacket(packet);
  }

 private:
  IAudioProcessor* next_ = nullptr;
};

}  // namespace bridge::usbgw
