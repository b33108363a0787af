/*
 * Gives the name, display name and description used to install and remove the Windows service.
 */
#pragma once

#include "platform/service_control.h"

namespace app {

inline platform::ServiceIdentity BridgeServiceIdentity() {
  return platform::ServiceIdentity{
      "RezarIdezur", "Vocly - JPS bridge service",
      "Software bridge linking Vocly PTT service with JPS Radio solutions"};
}

}  // namespace app
