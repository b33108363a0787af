#include "bridge/core/bridge_service.h"

#include <filesystem>
#include <utility>

#include "bridge/config/config_validation.h"
#include "log/logs.h"

namespace bridge::core {

BridgeService::BridgeService(std::string version) : Version(std::move(version)) {}

std::vector<std::shared_ptr<RadioLink>> BridgeService::runningLinks() {
  std::lock_guard lock(mu_);
  return links_;
}

void BridgeService::Stop(const base::Error& err) {
  for (auto& link : runningLinks())
    link->Stop(err);
}

BridgeStatus BridgeService::Status() {
  const std::vector<std::shared_ptr<RadioLink>> links = runningLinks();
  BridgeStatus status{logging::CurrentLogPath(), ConfigFilePath, Version, {}};
  status.links.reserve(links.size());
  for (auto& link : links)
    status.links.push_back(link->Status());
  return status;
}

std::pair<std::vector<std::string>, std::vector<std::string>> BridgeService::GetAudioDevices() {
  std::lock_guard lock(mu_);
  return {playbackDevices_, captureDevices_};
}

std::string MainConfigFilePath(const config::AppConfiguration& configuration) {
  std::filesystem::path path(configuration.MainFileName());
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path.string() : absolute.lexically_normal().string();
}

std::shared_ptr<BridgeService> NewBridgeService(config::AppConfiguration& configuration,
                                                const std::string& version,
                                                const AudioDeviceLister& listDevices) {
  auto log = logging::NewLogger("Bridge");
  auto service = std::make_shared<BridgeService>(version);
  service->ConfigFilePath = MainConfigFilePath(configuration);

  if (auto err = config::InitLinkAndConnectorIDs(configuration, service->ConfigFilePath))
    log.Println("Error initializing IDs: ", err.message());

  std::vector<std::shared_ptr<RadioLink>> links;
  if (configuration.links) {
    for (auto& link : *configuration.links) {
      if (link.Error) {
        log.Printf("Configuration error in link '{}'. {}.", link.name, link.Error.message());
        log.Printf("Link '{}' is not being run", link.name);
        continue;
      }
      auto running = NewRadioLink(*service, link, false);
      std::lock_guard lock(service->mu_);
      service->links_.push_back(std::move(running));
    }
  }

  auto devices = listDevices();
  std::lock_guard lock(service->mu_);
  if (devices) {
    service->playbackDevices_ = std::move(devices->playbacks);
    service->captureDevices_ = std::move(devices->captures);
  } else {
    log.Print("Couldn't enumerate audio devices on bridge start");
  }
  return service;
}

}  // namespace bridge::core
