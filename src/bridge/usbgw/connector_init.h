#pragma once

namespace bridge::usbgw {

// Registers the "vocly-usb-gateway" connector type in the connector registry. Called once at
// program start, before any configuration is read.
void ConnectorInit();

}  // namespace bridge::usbgw
