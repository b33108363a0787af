#include "bridge/usbgw/connector_init.h"

#include "bridge/core/audio_device_resolver.h"
#include "bridge/core/connector.h"
#include "bridge/core/legacy_import.h"
#include "bridge/usbgw/client.h"
#include "bridge/usbgw/device_resolver.h"
#include "bridge/usbgw/legacy_converter.h"
#include "bridge/usbgw/validate_config.h"

namespace bridge::usbgw {

void ConnectorInit() {
  core::RegisterConnector(kConnectorType, core::Connector{NewClient, ValidateConfig});
  core::RegisterLegacyConverter(ConvertLegacyConfig);
  core::InitAudioDeviceResolverFactory(CreateAudioDeviceResolver);
}

}  // namespace bridge::usbgw
