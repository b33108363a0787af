/*
 * Implements contexts over PortAudio. Creating one calls Pa_Initialize and destroying it calls
 * Pa_Terminate, both with the sound systems' own messages silenced. CreateAudioContext calls
 * whichever factory is current; this defaults to the PortAudio one and can be swapped by
 * ScopedAudioContextFactory. The factory is copied under factoryMu and called after unlocking, so
 * a slow library start does not block a swap.
 */
#include "bridge/externalaudio/audio_context.h"

#include <portaudio.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "bridge/externalaudio/library_noise.h"

namespace bridge::externalaudio {

namespace {

base::Error paError(PaError code) {
  // Turns a PortAudio code into an error carrying the library's text for that code.
  return base::Error(Pa_GetErrorText(code));
}

// The host API whose devices the bridge uses: WASAPI on Windows when present, otherwise the
// library's default (ALSA on Linux).
PaHostApiIndex chosenHostApi() {
#ifdef _WIN32
  PaHostApiIndex wasapi = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
  if (wasapi >= 0)
    return wasapi;
#endif
  return Pa_GetDefaultHostApi();
}

class PortAudioContext : public AudioContext {
 public:
  PortAudioContext() = default;
  ~PortAudioContext() override {
    QuietLibraryOutput quiet;
    Pa_Terminate();
  }

  PortAudioContext(const PortAudioContext&) = delete;
  PortAudioContext& operator=(const PortAudioContext&) = delete;

  base::Result<std::vector<DeviceInfo>> GetDevices(DeviceType type) override {
    PaHostApiIndex api = chosenHostApi();
    // A negative index is a PortAudio error code and is reported with its text.
    if (api < 0)
      return paError(api);
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info == nullptr)
      return base::Error("audio host API is not available");
    std::vector<DeviceInfo> devices;
    for (int i = 0; i < info->deviceCount; ++i) {
      // The host API's own device numbering is mapped to PortAudio's global device index, which is
      // what DeviceInfo::id carries.
      PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
      if (index < 0)
        continue;
      const PaDeviceInfo* device = Pa_GetDeviceInfo(index);
      if (device == nullptr)
        continue;
      int channels =
          type == DeviceType::Playback ? device->maxOutputChannels : device->maxInputChannels;
      // A device with no channels in the requested direction is left out, so a capture-only device
      // never appears among playbacks.
      if (channels <= 0)
        continue;
      devices.push_back(DeviceInfo{index, DeviceNameFromField(device->name), channels,
                                   device->defaultSampleRate});
    }
    return devices;
  }
};

base::Result<std::unique_ptr<AudioContext>> createPortAudioContext() {
  QuietLibraryOutput quiet;
  PaError err = Pa_Initialize();
  if (err != paNoError)
    return paError(err);
  return std::unique_ptr<AudioContext>(std::make_unique<PortAudioContext>());
}

std::mutex factoryMu;
AudioContextFactory& factory() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // statics of different files are constructed.
  static AudioContextFactory current = createPortAudioContext;
  return current;
}

}  // namespace

base::Result<std::unique_ptr<AudioContext>> CreateAudioContext() {
  AudioContextFactory make;
  {
    std::lock_guard lock(factoryMu);
    make = factory();
  }
  return make();
}

ScopedAudioContextFactory::ScopedAudioContextFactory(AudioContextFactory replacement) {
  std::lock_guard lock(factoryMu);
  // std::exchange installs the replacement and keeps the old factory for the destructor to
  // restore. Nested scopes therefore restore in reverse order.
  previous_ = std::exchange(factory(), std::move(replacement));
}

ScopedAudioContextFactory::~ScopedAudioContextFactory() {
  std::lock_guard lock(factoryMu);
  factory() = std::move(previous_);
}

std::string DeviceNameFromField(const char* field) {
  if (field == nullptr)
    return {};
  // strnlen stops at the first NUL or after kMaxDeviceNameBytes, so a field without a terminator
  // is read for at most 256 bytes.
  return std::string(field, strnlen(field, kMaxDeviceNameBytes));
}

}  // namespace bridge::externalaudio
