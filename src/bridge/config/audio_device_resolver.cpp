/*
 * Holds the process-wide resolver factory behind a mutex. NewAudioDeviceResolver copies it under
 * the lock, calls it outside the lock, and returns null while no factory is installed.
 */
#include "bridge/config/audio_device_resolver.h"

#include <mutex>
#include <utility>

namespace bridge::config {

namespace {
std::mutex factoryMu;
AudioDeviceResolverFactory& factory() {
  static AudioDeviceResolverFactory current;
  return current;
}
}  // namespace

void InitAudioDeviceResolverFactory(AudioDeviceResolverFactory make) {
  std::lock_guard lock(factoryMu);
  factory() = std::move(make);
}

std::unique_ptr<IAudioDeviceResolver> NewAudioDeviceResolver() {
  AudioDeviceResolverFactory make;
  {
    std::lock_guard lock(factoryMu);
    make = factory();
  }
  return make ? make() : nullptr;
}

}  // namespace bridge::config
