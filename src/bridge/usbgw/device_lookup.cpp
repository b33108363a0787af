#include "bridge/usbgw/device_lookup.h"

#include <fmt/format.h>

#include <vector>

#include "bridge/externalaudio/audio_client_list.h"
#include "log/logs.h"

namespace bridge::usbgw {

namespace {

using externalaudio::DeviceInfo;

void listAndMatch(const std::vector<DeviceInfo>& devices, const std::string& wanted,
                  const char* foundFormat, std::string& list, std::optional<DeviceInfo>& selected) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    list += fmt::format("Dev#{}:{};\n", i, devices[i].name);
    if (devices[i].name == wanted) {
      selected = devices[i];
      logging::StdLogger().Print(fmt::format(fmt::runtime(foundFormat), devices[i].name));
    }
  }
}

void selectByPrefix(const std::vector<DeviceInfo>& devices, const std::string& wanted,
                    std::optional<DeviceInfo>& selected) {
  if (selected)
    return;
  for (const auto& device : devices) {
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
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection) {
  DeviceLookupResult result;
  result.deviceList = "Playback devices:\n";
  listAndMatch(playbacks, playbackDeviceName, "Found playback device: {}", result.deviceList,
               selection.playbackDeviceInfo);
  result.deviceList += "\nRecording devices:\n";
  listAndMatch(captures, recordingDeviceName, "Found recording device: {}", result.deviceList,
               selection.recordingDeviceInfo);
  selectByPrefix(playbacks, playbackDeviceName, selection.playbackDeviceInfo);
  selectByPrefix(captures, recordingDeviceName, selection.recordingDeviceInfo);
  if (!selection.playbackDeviceInfo)
    result.error = base::Errorf("unable to find the playback device {}", playbackDeviceName);
  else if (!selection.recordingDeviceInfo)
    result.error = base::Errorf("unable to find the recording device {}", recordingDeviceName);
  return result;
}

DeviceLookupResult LookupDevices(const std::string& playbackDeviceName,
                                 const std::string& recordingDeviceName,
                                 DeviceSelection& selection) {
  auto devices = externalaudio::WithAudioContext(
      [](externalaudio::AudioContext* context)
          -> base::Result<std::pair<std::vector<DeviceInfo>, std::vector<DeviceInfo>>> {
        if (context == nullptr)
          return externalaudio::ContextNotInitializedError();
        auto playbacks = context->GetDevices(externalaudio::DeviceType::Playback);
        if (!playbacks)
          return playbacks.error().Wrap("failed to enumerate playback devices: ");
        auto captures = context->GetDevices(externalaudio::DeviceType::Capture);
        if (!captures)
          return captures.error().Wrap("failed to enumerate recording devices: ");
        return std::pair{std::move(playbacks).value(), std::move(captures).value()};
      });
  if (!devices)
    return DeviceLookupResult{{}, devices.error()};
  return SelectDevices(devices->first, devices->second, playbackDeviceName, recordingDeviceName,
                       selection);
}

}  // namespace bridge::usbgw
