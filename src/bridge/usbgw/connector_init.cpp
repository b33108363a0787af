#include "bridge/usbgw/connector_init.h"

#include "bridge/config/audio_device_resolver.h"
#include "bridge/config/legacy_import.h"
#include "bridge/core/connector.h"
#include "bridge/usbgw/device_resolver.h"
#include "bridge/usbgw/legacy_converter.h"
#include "bridge/usbgw/validate_config.h"

namespace bridge::usbgw {

void ConnectorInit() {
  core::RegisterConnector("vocly-usb-gateway",
                          core::Connector{core::ConnectorCreator{}, ValidateConfig});
  config::RegisterLegacyConverter(ConvertLegacyConfig);
  config::InitAudioDeviceResolverFactory(CreateAudioDeviceResolver);
}

}  // namespace bridge::usbgw
