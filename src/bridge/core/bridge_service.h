#pragma once

#include <mutex>
#include <string>

#include "base/wait_group.h"

namespace bridge::core {

// One generation of running links. Connectors count their tasks in Jobs; the entry point
// waits for it to reach zero before it builds the next generation.
class BridgeService {
 public:
  explicit BridgeService(std::string version);

  BridgeService(const BridgeService&) = delete;
  BridgeService& operator=(const BridgeService&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  base::WaitGroup Jobs;
  std::string Version;
  std::string ConfigFilePath;

 private:
  std::mutex mu_;
};

}  // namespace bridge::core
