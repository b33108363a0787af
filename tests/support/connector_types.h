#pragma once

#include <mutex>

#include "bridge/jps/connector_init.h"
#include "bridge/usbgw/connector_init.h"
#include "bridge/vocly/connector_init.h"

namespace configtest {

// The three real connector types, registered once for the whole test program.
inline void RegisterConnectorTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    bridge::vocly::ConnectorInit();
    bridge::jps::ConnectorInit();
    bridge::usbgw::ConnectorInit();
  });
}

}  // namespace configtest
