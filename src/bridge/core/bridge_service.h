#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/pacer.h"
#include "base/result.h"
#include "base/wait_group.h"
#include "bridge/config/config_model.h"
#include "bridge/core/radio_link.h"

namespace bridge::core {

// What the management server shows about the running bridge.
struct BridgeStatus {
  std::string log_file;
  std::string config_file;
  std::string app_version;
  std::vector<LinkStatus> links;
};

// The audio device names present when a generation starts.
struct AudioDeviceNames {
  std::vector<std::string> playbacks;
  std::vector<std::string> captures;
};

// Lists the machine's audio devices; the program passes the audio library's enumeration.
using AudioDeviceLister = std::function<base::Result<AudioDeviceNames>()>;

// One generation of running links. Connectors count their tasks in Jobs; the entry point
// waits for it to reach zero before it builds the next generation.
class BridgeService {
 public:
  explicit BridgeService(std::string version);

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  // Asks every running link to stop its connectors; does not wait for them.
  void Stop(const base::Error& err);
  // The current log path, configuration path, version and one status per running link.
  BridgeStatus Status();
  // The device names seen when the service started.
  std::pair<std::vector<std::string>, std::vector<std::string>> GetAudioDevices();
  std::chrono::system_clock::time_point Started() const { return started_; }

  base::WaitGroup Jobs;
  // Shared threads for the connectors' periodic work; outlives the links, whose connectors
  // end their jobs when they stop.
  base::Pacer Pacing;
  std::string Version;
  std::string ConfigFilePath;

 private:
  friend std::shared_ptr<BridgeService> NewBridgeService(config::AppConfiguration& configuration,
                                                         const std::string& version,
                                                         const AudioDeviceLister& listDevices);

  // The running links, copied under the lock and called after it is released: a connector
  // answering Stop or Status never runs under this lock.
  std::vector<std::shared_ptr<RadioLink>> runningLinks();

  std::mutex mu_;
  std::vector<std::shared_ptr<RadioLink>> links_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::vector<std::string> playbackDevices_;
  std::vector<std::string> captureDevices_;
};

// Assigns missing identifiers (writing them back), starts one link per valid link of the
// configuration and lists the audio devices with listDevices.
std::shared_ptr<BridgeService> NewBridgeService(config::AppConfiguration& configuration,
                                                const std::string& version,
                                                const AudioDeviceLister& listDevices);

// The absolute path of the configuration's main file.
std::string MainConfigFilePath(const config::AppConfiguration& configuration);

}  // namespace bridge::core
