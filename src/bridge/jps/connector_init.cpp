/*
 * Registers jps-roip, pairing the NewClient factory with ValidateConfig for its configurations.
 */
#include "bridge/jps/connector_init.h"

#include "bridge/core/connector.h"
#include "bridge/jps/client.h"
#include "bridge/jps/validate_config.h"

namespace bridge::jps {

void ConnectorInit() {
  core::RegisterConnector("jps-roip", core::Connector(NewClient, ValidateConfig));
}

}  // namespace bridge::jps
