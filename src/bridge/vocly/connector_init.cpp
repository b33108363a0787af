/*
 * Registers the Channel API connector type, pairing the client factory with its configuration
 * check.
 */
#include "bridge/vocly/connector_init.h"

#include "bridge/core/connector.h"
#include "bridge/vocly/client.h"
#include "bridge/vocly/validate_config.h"

namespace bridge::vocly {

void ConnectorInit() {
  core::RegisterConnector("vocly-channel-api", core::Connector(NewClient, ValidateConfig));
}

}  // namespace bridge::vocly
