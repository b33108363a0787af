/*
 * Queues each packet on the outgoing queue without waiting, reporting each drop and, once, the
 * first success after drops.
 */
#include "bridge/usbgw/audio_destination.h"

namespace bridge::usbgw {

void AudioDestination::PushPacket(const core::PcmPacketPtr& packet) {
  if (!endpoint_->TrySend(packet)) {
    channelFull_ = true;
    if (onStatus_)
      onStatus_(true);
    return;
  }
  if (channelFull_) {
    channelFull_ = false;
    if (onStatus_)
      onStatus_(false);
  }
}

}  // namespace bridge::usbgw
