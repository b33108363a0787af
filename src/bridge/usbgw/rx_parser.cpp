/*
 * Turns a modem status line into carrier reports. RxLineReader picks which bit of ModemLines to
 * read, and CreateRxParser builds a parser only when the config takes the carrier from the serial
 * port. CheckRxState compares each poll with the stored state, and only stores and sends when it
 * changes.
 */
#include "bridge/usbgw/rx_parser.h"

#include <utility>

#include "base/ascii_case.h"

namespace bridge::usbgw {

RxParser::RxParser(bool activeLevelHigh, base::ChannelPtr<bool> chRxState, LineReader readLineState)
    : activeLevelHigh_(activeLevelHigh),
      chRxState_(std::move(chRxState)),
      readLineState_(std::move(readLineState)) {}

void RxParser::CheckRxState(const platform::ModemLines& bits) {
  const bool asserted = readLineState_ ? readLineState_(bits) : false;
  // active is true when the line's level matches the configured polarity. With an empty reader the
  // line counts as deasserted, so an active-low setting then reads as active.
  const bool active = asserted == activeLevelHigh_;
  // Repeated polls of an unchanged line send nothing, so the queue sees one report per edge.
  if (active == receiving_.load(std::memory_order_acquire))
    return;
  receiving_.store(active, std::memory_order_release);
  chRxState_->TrySend(active);
}

RxParser::LineReader RxLineReader(const std::string& rxLine) {
  const std::string name = base::AsciiUpper(rxLine);
  if (name == "CTS")
    return [](const platform::ModemLines& bits) { return bits.cts; };
  if (name == "DSR")
    return [](const platform::ModemLines& bits) { return bits.dsr; };
  if (name == "CD")
    return [](const platform::ModemLines& bits) { return bits.dcd; };
  if (name == "RING")
    return [](const platform::ModemLines& bits) { return bits.ri; };
  return {};
}

std::unique_ptr<RxParser> CreateRxParser(const config::USBGatewayConfig& config,
                                         base::ChannelPtr<bool> chRxState) {
  if (!config.rx_serial_port)
    return nullptr;
  return std::make_unique<RxParser>(config.rx_active_high, std::move(chRxState),
                                    RxLineReader(config.rx_line));
}

}  // namespace bridge::usbgw
