#include "bridge/core/bridge_service.h"

#include <utility>

namespace bridge::core {

BridgeService::BridgeService(std::string version) : Version(std::move(version)) {}

}  // namespace bridge::core
