#include "bridge/usbgw/connector_init.h"

#include <utility>

#include "bridge/core/connector.h"
#include "bridge/usbgw/device_resolver.h"
#include "bridge/usbgw/legacy_converter.h"
#include "bridge/usbgw/validate_config.h"

namespace bridge::usbgw {

void ConnectorInit() {
  core::Connector record({}, ValidateConfig);
  record.ImportLegacy = ConvertLegacyConfig;
  record.DeviceResolver = CreateAudioDeviceResolver;
  core::RegisterConnector("vocly-usb-gateway", std::move(record));
}

}  // namespace bridge::usbgw
