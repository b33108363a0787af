#pragma once

namespace bridge::vocly {

// Registers the "vocly-channel-api" connector type in the connector registry. Called once at
// program start, before any configuration is read.
void ConnectorInit();

}  // namespace bridge::vocly
