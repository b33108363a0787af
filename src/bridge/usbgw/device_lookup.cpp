/*
 * Chooses a connector's playback and recording devices by name from the audio context's device
 * lists. LookupDevices reads both lists inside WithAudioContext, noting the library's generation,
 * and hands them to SelectDevices. For each kind SelectDevices takes an exact name match,
 * otherwise refreshes a selection kept in the caller's DeviceSelection from an earlier call, and
 * only when nothing is selected falls back to the first device whose name is a prefix of the
 * wanted one. The text list of all devices comes back for logging.
 */
#include "bridge/usbgw/device_lookup.h"

#include <fmt/format.h>

#include <vector>

#include "bridge/externalaudio/audio_client_list.h"
#include "log/logs.h"

namespace bridge::usbgw {

namespace {

using externalaudio::DeviceInfo;

// True when an exact match replaced the selection.
bool listAndMatch(const std::vector<DeviceInfo>& devices, const std::string& wanted,
                  const char* foundFormat, std::string& list, std::optional<DeviceInfo>& selected,
                  bool logFound) {
  bool matched = false;
  // The loop never breaks, so every device is listed and, among equal names, the last wins: wanted
  // "USB Audio" with devices 0 and 1 both named "USB Audio" selects device 1.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    list += fmt::format("Dev#{}:{};\n", i, devices[i].name);
    if (devices[i].name == wanted) {
      selected = devices[i];
      matched = true;
      if (logFound)
        logging::StdLogger().Print(fmt::format(fmt::runtime(foundFormat), devices[i].name));
    }
  }
  return matched;
}

// A selection kept from an earlier lookup may come from another context, whose device indices
// mean nothing here: find its device again by name (the later of equal names, as an exact
// match would), or mark it absent from this context.
void refreshKept(const std::vector<DeviceInfo>& devices, std::optional<DeviceInfo>& selected) {
  if (!selected)
    return;
  std::optional<DeviceInfo> found;
  for (const auto& device : devices) {
    if (device.name == selected->name)
      found = device;
  }
  if (found) {
    selected = found;
  } else {
    // The name is kept with an absent id, so the selection still counts as made: the prefix
    // fallback skips it and no error is reported.
    selected->id = kAbsentDevice;
  }
}

void selectByPrefix(const std::vector<DeviceInfo>& devices, const std::string& wanted,
                    std::optional<DeviceInfo>& selected) {
  if (selected)
    return;
  for (const auto& device : devices) {
    // The device name must be a prefix of the wanted name: wanted "USB Audio Device (2)" matches a
    // device named "USB Audio Device", and the first such device in list order wins.
    if (wanted.compare(0, device.name.size(), device.name) == 0 &&
        device.name.size() <= wanted.size()) {
      selected = device;
      return;
    }
  }
}

}  // namespace

DeviceLookupResult SelectDevices(const std::vector<DeviceInfo>& playbacks,
                                 const std::vector<DeviceInfo>& captures,
                                 const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName, DeviceSelection& selection,
                                 bool logFound) {
  DeviceLookupResult result;
  result.deviceList = "Playback devices:\n";
  if (!listAndMatch(playbacks, playbackDeviceName, "Found playback device: {}", result.deviceList,
                    selection.playbackDeviceInfo, logFound))
    refreshKept(playbacks, selection.playbackDeviceInfo);
  result.deviceList += "\nRecording devices:\n";
  if (!listAndMatch(captures, recordingDeviceName, "Found recording device: {}", result.deviceList,
                    selection.recordingDeviceInfo, logFound))
    refreshKept(captures, selection.recordingDeviceInfo);
  // The prefix fallback acts only where neither an exact match nor a kept selection exists.
  selectByPrefix(playbacks, playbackDeviceName, selection.playbackDeviceInfo);
  selectByPrefix(captures, recordingDeviceName, selection.recordingDeviceInfo);
  // Playback is checked first, so when both are missing only the playback error is returned.
  if (!selection.playbackDeviceInfo)
    result.error = base::Errorf("unable to find the playback device {}", playbackDeviceName);
  else if (!selection.recordingDeviceInfo)
    result.error = base::Errorf("unable to find the recording device {}", recordingDeviceName);
  return result;
}

DeviceLookupResult LookupDevices(const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection) {
  // Stays 0 when no context exists; the lists and the generation are read under the same context
  // access.
  std::uint64_t generation = 0;
  auto devices = externalaudio::WithAudioContext(
      [&generation](externalaudio::AudioContext* context)
          -> base::Result<std::pair<std::vector<DeviceInfo>, std::vector<DeviceInfo>>> {
        if (context == nullptr)
          return externalaudio::ContextNotInitializedError();
        generation = externalaudio::GetAudioLibraryInstance().generation;
        auto playbacks = context->GetDevices(externalaudio::DeviceType::Playback);
        if (!playbacks)
          return playbacks.error().Wrap("failed to enumerate playback devices: ");
        auto captures = context->GetDevices(externalaudio::DeviceType::Capture);
        if (!captures)
          return captures.error().Wrap("failed to enumerate recording devices: ");
        return std::pair{std::move(playbacks).value(), std::move(captures).value()};
      });
  if (!devices)
    return DeviceLookupResult{{}, devices.error(), 0};
  auto result = SelectDevices(devices->first, devices->second, playbackDeviceName,
                              recordingDeviceName, selection);
  // Records which library generation the chosen ids were read from.
  result.contextGeneration = generation;
  return result;
}

}  // namespace bridge::usbgw
