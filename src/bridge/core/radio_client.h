#pragma once

#include <string>

#include "base/error.h"
#include "bridge/core/client_status.h"
#include "bridge/core/pcm_packet.h"

namespace bridge::core {

// The contract of every connector. Implementations guard their own state. Callers hold no lock
// while they call, and an implementation holds none of its own across a hand-over to its tasks
// or a wait for them (see docs/architecture.md).
class RadioClient {
 public:
  virtual ~RadioClient() = default;

  // The configured name, or a fallback chosen by the connector type.
  virtual std::string GetDisplayName() = 0;
  virtual std::string GetID() = 0;
  // The registered type name.
  virtual std::string GetType() = 0;
  virtual bool IsFullDuplex() = 0;
  // Connected and able to take packets.
  virtual bool IsReady() = 0;
  // A copy of the connector's state taken under its own lock.
  virtual ClientStatus StatusSnapshot() = 0;
  // Asks every task of the connector to end; does not wait. err (often empty) is the reason.
  virtual void Stop(base::Error err) = 0;
  // Hands one packet to the connector's output task and returns its answer. A null packet
  // ends the current message. priority is true when the packet comes from a connector of
  // the link's priority type. The packet is shared with the other destinations of the
  // fan-out: any in-place conversion must be finished before this returns.
  virtual base::Error WritePacket(PcmPacketPtr packet, bool priority) = 0;
  // True when WritePacket never waits for a task, its own or another's, only for brief locks:
  // a connector may then write to it from a task that must not wait, such as its I/O task.
  virtual bool WritesWithoutWaiting() { return false; }
};

}  // namespace bridge::core
