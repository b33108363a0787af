#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "bridge/externalaudio/audio_client_list.h"

namespace bridge::usbgw {

// A catalogue of the device names of the shared audio context. It registers itself as an
// audio client so that a context restart refreshes it.
class AudioDeviceNames : public externalaudio::ExternalAudioClient {
 public:
  AudioDeviceNames() = default;
  // Unregisters when Destroy was not called.
  ~AudioDeviceNames() override;

  AudioDeviceNames(const AudioDeviceNames&) = delete;
  AudioDeviceNames& operator=(const AudioDeviceNames&) = delete;

  // Reads both lists from the shared context. A failed playback listing changes nothing; a
  // failed capture listing leaves the new playback list in place.
  base::Error Init();
  void OnBeforeStop() override;
  base::Error OnRestarted() override;
  std::string Describe() const override;
  // Unregisters from the shared context.
  void Destroy();

  std::vector<std::string> Playbacks() const;
  std::vector<std::string> Captures() const;

 private:
  friend std::unique_ptr<AudioDeviceNames> CreateAudioDeviceNames();

  mutable std::mutex mu_;
  std::vector<std::string> playbacks_;
  std::vector<std::string> captures_;
  bool registered_ = false;
};

// Makes a catalogue, registers it and fills it; a failed registration or listing leaves the
// lists empty.
std::unique_ptr<AudioDeviceNames> CreateAudioDeviceNames();

}  // namespace bridge::usbgw
