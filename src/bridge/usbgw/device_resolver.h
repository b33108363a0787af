#pragma once

#include <memory>
#include <string>

#include "bridge/config/audio_device_resolver.h"
#include "bridge/usbgw/device_names.h"

namespace bridge::usbgw {

// Tells which of two legacy device names is the playback and which the recording device by
// looking them up, exactly and case-sensitively, in a catalogue of the current devices.
class AudioDeviceResolver : public config::IAudioDeviceResolver {
 public:
  explicit AudioDeviceResolver(std::unique_ptr<AudioDeviceNames> names);

  void Destroy() override;
  config::ResolvedDevices ResolveDevices(const std::string& first,
                                         const std::string& second) override;

 private:
  std::unique_ptr<AudioDeviceNames> audioDeviceNames_;
};

// The rules on plain name lists, so that they can be checked without audio devices.
config::ResolvedDevices ResolveDeviceNames(const std::vector<std::string>& playbacks,
                                           const std::vector<std::string>& captures,
                                           const std::string& first, const std::string& second);

// The device resolver of the type's registration record.
std::unique_ptr<config::IAudioDeviceResolver> CreateAudioDeviceResolver();

}  // namespace bridge::usbgw
