#pragma once

namespace bridge::jps {

// Registers the "jps-roip" connector type in the connector registry. Called once at program
// start, before any configuration is read.
void ConnectorInit();

}  // namespace bridge::jps
