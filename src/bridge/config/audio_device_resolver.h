#pragma once

#include <functional>
#include <memory>
#include <string>

// Decides which of two device names from a legacy set-up is the playback and which the
// recording device. The USB gateway package provides the implementation in its registration
// record; the configuration only knows this interface, so it does not depend on the audio
// library.
namespace bridge::config {

struct ResolvedDevices {
  std::string playback;
  std::string recording;
  // True when both names were found as devices of the matching direction.
  bool resolved = false;
};

class IAudioDeviceResolver {
 public:
  virtual ~IAudioDeviceResolver() = default;
  virtual void Destroy() = 0;
  virtual ResolvedDevices ResolveDevices(const std::string& first, const std::string& second) = 0;
};

using AudioDeviceResolverFactory = std::function<std::unique_ptr<IAudioDeviceResolver>()>;

}  // namespace bridge::config
