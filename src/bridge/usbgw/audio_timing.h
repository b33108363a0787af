#pragma once

#include <chrono>

namespace bridge::usbgw {

// Every timing constant of the audio objects and their chain, with the product's values. Tests
// build them with scaled-down copies.
struct AudioTiming {
  // How long a playback stop waits for the device to play the end of the message.
  std::chrono::milliseconds playbackStopWait{5000};
  // How long a packet or an end marker waits for room in a full playback queue or chain source
  // before the device counts as stalled. A device that plays takes a period within far less.
  std::chrono::milliseconds queueRoomWait{1000};
  // How long the chain waits for room on the connector's error queue to report a failed
  // conversion; never longer than until the chain stops.
  std::chrono::milliseconds errorReportWait{1000};
  // How often the chain task looks for recorded packets: the capture callback may not wake it,
  // since waking a task takes a lock.
  std::chrono::milliseconds sourcePollPeriod{5};
};

}  // namespace bridge::usbgw
