/*
 * Registers the USB gateway connector under kConnectorType with its creator, config check,
 * legacy-config import and audio device resolver.
 */
#include "bridge/usbgw/connector_init.h"

#include <utility>

#include "bridge/core/connector.h"
#include "bridge/usbgw/client.h"
#include "bridge/usbgw/device_resolver.h"
#include "bridge/usbgw/legacy_converter.h"
#include "bridge/usbgw/validate_config.h"

namespace bridge::usbgw {

void ConnectorInit() {
  core::Connector record(NewClient, ValidateConfig);
  record.ImportLegacy = ConvertLegacyConfig;
  record.DeviceResolver = CreateAudioDeviceResolver;
  core::RegisterConnector(kConnectorType, std::move(record));
}

}  // namespace bridge::usbgw
