#pragma once

#include "base/error.h"
#include "base/reply.h"
#include "bridge/core/pcm_packet.h"

namespace bridge::vocly {

// One WritePacket request. The first packet of a message waits in the connection's state until
// its stream id (or a failure) comes; the reply then answers its writer.
struct PacketWrite {
  base::Reply<base::Error> chResult;
  // Null ends the outgoing message.
  core::PcmPacketPtr pcmPacket;
  // The packet comes from the link's priority connector.
  bool force = false;
};

}  // namespace bridge::vocly
