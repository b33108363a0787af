#pragma once

// The codes of the JPS connector's last error, as its status shows them. The 1xxx codes mean
// the same for every connector type; a few codes only mark log lines and are never recorded.
namespace bridge::jps {

enum class FaultCode : int {
  kNone = 0,
  kNotReady = 1001,            // a write while not running or without a connection
  kForwardFailed = 1002,       // log line: received audio could not be passed to the link
  kOutgoingInProgress = 1003,  // audio refused while the other direction still sends
  kIncomingInProgress = 1004,  // audio refused while the other direction still receives
  kSendAudioFailed = 1005,     // an audio or end packet could not be written
  kRemoteUnresolved = 2001,
  kLocalUnresolved = 2002,
  kConnectFailed = 2003,  // the UDP socket could not be opened
  kRemoteOffline = 2004,  // no datagram from the gateway within the probe time
  kBadPacket = 2005,      // the packet codec refused a datagram
  kReceiveBufferFailed = 2006,
  kSendBufferFailed = 2007,
  kIncomingTimedOut = 2008,  // log line: an incoming message neither filled nor ended
  kReceiveStarving = 2009,   // log line: the receive buffer ran dry during play-out
  kSendStarving = 2010,      // the send buffer ran dry during sending
  kKeepaliveFailed = 2011,
  kPacketFlowTimedOut = 2012,  // an outgoing message neither filled the buffer nor ended
};

// The number the status and the log lines show.
constexpr int CodeOf(FaultCode code) {
  return static_cast<int>(code);
}

}  // namespace bridge::jps
