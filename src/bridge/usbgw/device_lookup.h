#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/externalaudio/audio_context.h"

namespace bridge::usbgw {

// The device index of a selection whose device the current context does not list.
inline constexpr int kAbsentDevice = -1;

// The devices an audio object has chosen. A selection survives later lookups unless an exact
// match replaces it; each lookup finds a kept device again by its name, since device indices
// are valid only on the context that listed them.
struct DeviceSelection {
  std::optional<externalaudio::DeviceInfo> playbackDeviceInfo;
  std::optional<externalaudio::DeviceInfo> recordingDeviceInfo;
};

struct DeviceLookupResult {
  // "Playback devices:\n" ... "\nRecording devices:\n" ..., one "Dev#<n>:<name>;" line each.
  std::string deviceList;
  base::Error error;
  // The shared context the devices were listed on (externalaudio::AudioContextGeneration).
  std::uint64_t contextGeneration = 0;
};

// Selects the configured devices among those of the shared context: the last exact name
// match, else the kept selection, else the first device whose name is a prefix of the
// configured name.
DeviceLookupResult LookupDevices(const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection);

// The same rules on given device lists; logFound logs each exact match.
DeviceLookupResult SelectDevices(const std::vector<externalaudio::DeviceInfo>& playbacks,
                                 const std::vector<externalaudio::DeviceInfo>& captures,
                                 const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName, DeviceSelection& selection,
                                 bool logFound = true);

}  // namespace bridge::usbgw
