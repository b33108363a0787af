/*
 * Decides which of two legacy device names plays and which records, by exact lookup in the current
 * name lists of an owned AudioDeviceNames catalogue, which Destroy unregisters.
 */
#include "bridge/usbgw/device_resolver.h"

#include <algorithm>
#include <utility>

namespace bridge::usbgw {

namespace {
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

config::ResolvedDevices ResolveDeviceNames(const std::vector<std::string>& playbacks,
                                           const std::vector<std::string>& captures,
                                           const std::string& first, const std::string& second) {
  const bool firstPlays = contains(playbacks, first);
  const bool firstRecords = contains(captures, first);
  const bool secondPlays = contains(playbacks, second);
  const bool secondRecords = contains(captures, second);
  // Full matches are tried in argument order, first as playback, then swapped; the third value is
  // true only for a full match. Example: "A" only among playbacks and "B" nowhere gives {A, B,
  // false}.
  if (firstPlays && secondRecords)
    return {first, second, true};
  if (secondPlays && firstRecords)
    return {second, first, true};
  if (firstPlays || secondRecords)
    return {first, second, false};
  if (secondPlays || firstRecords)
    return {second, first, false};
  // When neither name matches in any role, both slots get the joined text, for example "X or Y".
  std::string either = first + " or " + second;
  return {either, either, false};
}

AudioDeviceResolver::AudioDeviceResolver(std::unique_ptr<AudioDeviceNames> names)
    : audioDeviceNames_(std::move(names)) {}

void AudioDeviceResolver::Destroy() {
  if (audioDeviceNames_)
    audioDeviceNames_->Destroy();
}

config::ResolvedDevices AudioDeviceResolver::ResolveDevices(const std::string& first,
                                                            const std::string& second) {
  // Each call copies both lists afresh, so a catalogue refilled after a context restart is seen.
  // The catalogue must be non-null.
  return ResolveDeviceNames(audioDeviceNames_->Playbacks(), audioDeviceNames_->Captures(), first,
                            second);
}

std::unique_ptr<config::IAudioDeviceResolver> CreateAudioDeviceResolver() {
  return std::make_unique<AudioDeviceResolver>(CreateAudioDeviceNames());
}

}  // namespace bridge::usbgw
