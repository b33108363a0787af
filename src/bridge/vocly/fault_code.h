#pragma once

// The codes of the Channel API connector's last error, as its status shows them. The 1xxx
// codes mean the same for every connector type; 1002 only marks a log line.
namespace bridge::vocly {

enum class FaultCode : int {
  kNone = 0,
  kForwardFailed = 1002,       // log line: received audio could not be passed to the link
  kOutgoingInProgress = 1003,  // an incoming message refused while sending
  kIncomingInProgress = 1004,  // a write refused while an incoming message plays
  kSendAudioFailed = 1005,     // an audio packet could not be written
  kNotConnected = 3001,        // no connection, or the dial failed
  kNotAuthorized = 3002,       // logon not written, refused or unanswered
  kChannelOffline = 3003,
  kEncoderFailed = 3004,
  kDecoderFailed = 3005,
  kStreamStartFailed = 3006,
  kStreamStopFailed = 3007,
  kEventError = 3008,         // an event or unmatched response carried an error
  kSignedInElsewhere = 3009,  // "kicked": the account signed in elsewhere
  kStreamGuard = 3010,        // a stream start refused by the stream guard
};

// The number the status and the log lines show.
constexpr int CodeOf(FaultCode code) {
  return static_cast<int>(code);
}

}  // namespace bridge::vocly
