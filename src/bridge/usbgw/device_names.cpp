/*
 * Keeps a mutex-guarded copy of the playback and capture device names of the shared audio context.
 * CreateAudioDeviceNames registers the catalogue as an audio client and fills it with Init only
 * when that registration reports no error. The context then empties the lists through OnBeforeStop
 * and reads them again through OnRestarted. Readers get copies taken under mu_.
 */
#include "bridge/usbgw/device_names.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace bridge::usbgw {

namespace {
std::vector<std::string> namesOf(const std::vector<externalaudio::DeviceInfo>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& device : devices)
    names.push_back(device.name);
  return names;
}
}  // namespace

AudioDeviceNames::~AudioDeviceNames() {
  Destroy();
}

base::Error AudioDeviceNames::Init() {
  auto playbacks = externalaudio::GetContextDevices(externalaudio::DeviceType::Playback);
  if (!playbacks)
    return playbacks.error();
  {
    std::lock_guard lock(mu_);
    playbacks_ = namesOf(*playbacks);
  }
  auto captures = externalaudio::GetContextDevices(externalaudio::DeviceType::Capture);
  if (!captures)
    return captures.error();
  // Each list is stored under its own lock, so no listing call runs under mu_. A reader in between
  // can see new playbacks beside old captures.
  std::lock_guard lock(mu_);
  captures_ = namesOf(*captures);
  return {};
}

void AudioDeviceNames::OnBeforeStop() {
  std::lock_guard lock(mu_);
  playbacks_.clear();
  captures_.clear();
}

base::Error AudioDeviceNames::OnRestarted() {
  return Init();
}

std::string AudioDeviceNames::Describe() const {
  return fmt::format("AudioDeviceNames@{}", static_cast<const void*>(this));
}

void AudioDeviceNames::Destroy() {
  bool wasRegistered = false;
  {
    std::lock_guard lock(mu_);
    // Clearing the flag under the lock makes a second Destroy, or the destructor after Destroy,
    // skip OnAudioTerminate.
    wasRegistered = std::exchange(registered_, false);
  }
  if (wasRegistered)
    externalaudio::OnAudioTerminate(*this);
}

std::vector<std::string> AudioDeviceNames::Playbacks() const {
  std::lock_guard lock(mu_);
  return playbacks_;
}

std::vector<std::string> AudioDeviceNames::Captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

std::unique_ptr<AudioDeviceNames> CreateAudioDeviceNames() {
  auto names = std::make_unique<AudioDeviceNames>();
  if (!externalaudio::OnAudioCreated(*names)) {
    {
      std::lock_guard lock(names->mu_);
      // The flag is set only after registration succeeds. Init's error is ignored, so a failed
      // listing leaves empty lists.
      names->registered_ = true;
    }
    names->Init();
  }
  return names;
}

}  // namespace bridge::usbgw
