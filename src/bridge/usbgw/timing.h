#pragma once

#include <chrono>

#include "bridge/usbgw/audio_timing.h"
#include "bridge/usbgw/serial_timing.h"

namespace bridge::usbgw {

// Every timing constant of the USB gateway connector, with the product's values. Tests build
// clients with scaled-down copies; the configured periods (restart_check_period_ms,
// usb_audio_restart_period_seconds) come from the configuration.
struct Timing {
  AudioTiming audio;
  SerialTiming serial;
  // Without recorded packets for this long, the outgoing task ends the link's message.
  std::chrono::milliseconds outgoingSilence{1000};
  // The level meter records silence for every period without a level.
  std::chrono::milliseconds levelSilencePeriod{40};
  // The device checks' period when restart_check_period_ms is 0.
  std::chrono::milliseconds defaultCheckPeriod{5000};
  // A device in use that has not called back for this long has failed.
  std::chrono::milliseconds streamStallAfter{2000};
  // While the devices stay unusable, the device list is read anew (which restarts the audio
  // library and parks every audio client of the process) after one check period, then after
  // twice as long each time, up to this period; at once this period while other audio clients
  // share the library.
  std::chrono::milliseconds maxRescanPeriod{30000};
  // The unit of usb_audio_restart_period_seconds.
  std::chrono::milliseconds restartPeriodUnit{1000};
};

}  // namespace bridge::usbgw
