#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "bridge/config/config_model.h"
#include "platform/serial_ports.h"

namespace bridge::usbgw {

// Follows the carrier line (COR) of the radio on a serial modem status line and reports each
// change of the carrier state on the connector's RX state queue.
class RxParser {
 public:
  using LineReader = std::function<bool(const platform::ModemLines&)>;

  RxParser(bool activeLevelHigh, base::ChannelPtr<bool> chRxState, LineReader readLineState);

  // Looks at the configured line and reports a change of the carrier state; a report that finds
  // the queue full is dropped (the state has changed anyway). Monitor task only.
  void CheckRxState(const platform::ModemLines& bits);
  // The last carrier state reported; readable from any task.
  bool Receiving() const { return receiving_.load(std::memory_order_acquire); }

 private:
  const bool activeLevelHigh_;
  base::ChannelPtr<bool> chRxState_;
  LineReader readLineState_;
  std::atomic<bool> receiving_{false};
};

// The reader of a modem status line by its name (CTS, DSR, CD or RING, in any case); empty for
// any other name.
RxParser::LineReader RxLineReader(const std::string& rxLine);

// A parser when the carrier comes from the serial port (rx_serial_port), else none.
std::unique_ptr<RxParser> CreateRxParser(const config::USBGatewayConfig& config,
                                         base::ChannelPtr<bool> chRxState);

}  // namespace bridge::usbgw
