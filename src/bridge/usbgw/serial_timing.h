#pragma once

#include <chrono>

namespace bridge::usbgw {

// The serial monitor's timing, with the product's values. Tests build ports with scaled-down
// copies.
struct SerialTiming {
  // Tick of the monitor while it follows a carrier line (rx_serial_port).
  std::chrono::milliseconds rxPollPeriod{100};
  // Tick of the monitor when it only watches the port.
  std::chrono::milliseconds portPollPeriod{5000};
  // How long a report waits for room on the connector's serial error queue before it is
  // dropped: the monitor must never stall on a busy main task.
  std::chrono::microseconds reportWait{5};
};

}  // namespace bridge::usbgw
