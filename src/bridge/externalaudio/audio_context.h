#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace bridge::externalaudio {

enum class DeviceType { Playback, Capture };

// One device as the audio library reports it: the handle to open it with and its name
// (at most 256 bytes, cut at the first NUL).
struct DeviceInfo {
  int id = -1;
  std::string name;
  int maxChannels = 0;
  double defaultSampleRate = 0;
};

// An initialised session of the audio library. Destroying it ends the session.
class AudioContext {
 public:
  virtual ~AudioContext() = default;
  // The devices of the context's host API that can play (output channels) or record
  // (input channels), in the library's enumeration order.
  virtual base::Result<std::vector<DeviceInfo>> GetDevices(DeviceType type) = 0;
};

// Makes contexts. The default makes PortAudio sessions; tests put a fake in its place.
using AudioContextFactory = std::function<base::Result<std::unique_ptr<AudioContext>>()>;

base::Result<std::unique_ptr<AudioContext>> CreateAudioContext();

// Replaces the factory for the lifetime of the object (tests only) and restores the
// previous one afterwards.
class ScopedAudioContextFactory {
 public:
  explicit ScopedAudioContextFactory(AudioContextFactory factory);
  ~ScopedAudioContextFactory();

  ScopedAudioContextFactory(const ScopedAudioContextFactory&) = delete;
  ScopedAudioContextFactory& operator=(const ScopedAudioContextFactory&) = delete;

 private:
  AudioContextFactory previous_;
};

// Device names longer than this are cut, as the library's fixed name field would.
inline constexpr std::size_t kMaxDeviceNameBytes = 256;

// The name up to its first NUL byte and at most kMaxDeviceNameBytes long.
std::string DeviceNameFromField(const char* field);

}  // namespace bridge::externalaudio
