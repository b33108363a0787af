#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/externalaudio/audio_context.h"

namespace bridge::usbgw {

// The devices an audio object has chosen. A selection survives later lookups unless an exact
// match replaces it.
struct DeviceSelection {
  std::optional<externalaudio::DeviceInfo> playbackDeviceInfo;
  std::optional<externalaudio::DeviceInfo> recordingDeviceInfo;
};

struct DeviceLookupResult {
  // "Playback devices:\n" ... "\nRecording devices:\n" ..., one "Dev#<n>:<name>;" line each.
  std::string deviceList;
  base::Error error;
};

// Selects the configured devices among those of the shared context: the last exact name
// match, else the first device whose name is a prefix of the configured name.
DeviceLookupResult LookupDevices(const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection);

// The same rules on given device lists.
DeviceLookupResult SelectDevices(const std::vector<externalaudio::DeviceInfo>& playbacks,
                                 const std::vector<externalaudio::DeviceInfo>& captures,
                                 const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection);

}  // namespace bridge::usbgw
