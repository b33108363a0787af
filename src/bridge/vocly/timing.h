#pragma once

#include <chrono>

namespace bridge::vocly {

// Every timing constant of the Channel API connector, with the product's values. Tests build
// connectors with scaled-down copies.
struct Timing {
  using ms = std::chrono::milliseconds;

  // The first connection attempt after the connector is made.
  ms firstAttempt{2000};
  // Back-off after failed attempts: the first delay, doubled after each further failure, capped.
  ms backoffFirst{2000};
  ms backoffMax{128000};
  // Delay before reconnecting after a connection that was established has ended.
  ms reconnectDelay{2000};
  // Bounds a whole dial: resolution, TCP, proxy tunnel, TLS and the WebSocket upgrade.
  ms handshakeTimeout{2000};
  // A write the server does not take within this time ends the connection, so that a stalled
  // server cannot hold the client loop (and a Stop) forever.
  ms writeTimeout{10000};
  // Waiting for the logon response, for the channel to come online, for a stream id.
  ms logonTimeout{30000};
  ms onlineTimeout{30000};
  ms streamStartTimeout{20000};
  // A "channel is not ready" refusal of a stream start ends the connection only when the
  // connection is older than this.
  ms channelNotReadyReconnectAfter{80000};
};

}  // namespace bridge::vocly
