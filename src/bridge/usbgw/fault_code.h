#pragma once

// The codes of the USB gateway connector's last error, as its status shows them. The 1xxx
// codes mean the same for every connector type; 1002 only marks a log line.
namespace bridge::usbgw {

enum class FaultCode : int {
  kNone = 0,
  kNotReady = 1001,               // a packet written while the connector is not connected
  kForwardFailed = 1002,          // log line: a recorded packet could not be passed to the link
  kDeviceNotFound = 4001,         // the start-up lookup found no matching device
  kSerialPortFailed = 4002,       // the serial monitor reported a port failure
  kAudioFailed = 4003,            // an audio operation failed
  kSerialFailed = 4004,           // a serial operation failed
  kAudioInitFailed = 4005,        // the audio object could not be made
  kRecordedPacketDropped = 4008,  // the chain's source queue was full (logged only)
  kResampleFailed = 4009,         // a recorded packet could not be converted
};

// The number the status and the log lines show.
constexpr int CodeOf(FaultCode code) {
  return static_cast<int>(code);
}

}  // namespace bridge::usbgw
