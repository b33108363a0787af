#pragma once

#include <chrono>

namespace bridge::jps {

// Every timing constant of the JPS connector, with the product's values. Tests build clients
// with scaled-down copies. The audio carried per packet (100 ms) and per play-out step (20 ms)
// is part of the packet format, not of this struct: only the pace changes when it is scaled.
struct Timing {
  // Read deadline, outgoing flow time-out, incoming message time-out and idle send-tick period.
  std::chrono::milliseconds timeoutDuration{20000};
  // Send tick while an outgoing message plays (one 100 ms packet per tick).
  std::chrono::milliseconds packetDuration{100};
  // Play-out tick of an incoming message (one 20 ms packet per tick).
  std::chrono::milliseconds receiveTick{20};
  // Keep-alive period while no outgoing message is in progress.
  std::chrono::milliseconds keepaliveDuration{4000};
  // How long the probe waits for the gateway's first datagram.
  std::chrono::milliseconds probeDuration{5000};
  // Delay before the first attempt and before reconnecting after a connection ended.
  std::chrono::milliseconds reconnectDelay{2000};
  // Unit of the back-off after a failed attempt: waits of 1, 1, 2, 3, 5, 7, 10, 10, ... units.
  std::chrono::milliseconds backoffUnit{1000};
};

}  // namespace bridge::jps
