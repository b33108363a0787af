#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Windows audio endpoint identifier -> the name under which the audio library lists it.
using AudioEndpointMap = std::map<std::string, std::string>;

struct AudioEndpointMapResult {
  // Absent when the endpoints could not be walked at all.
  std::optional<AudioEndpointMap> map;
  // The failure of one direction's walk; the map still holds what was found.
  base::Error error;
};

// Walks the playback and recording endpoints of the system and enters those whose interface
// friendly name (or else device friendly name) is among the known device names of the same
// direction. Systems without Windows Core Audio give an empty map.
AudioEndpointMapResult ReadAudioEndpointMap(const std::vector<std::string>& playbacks,
                                            const std::vector<std::string>& captures);

}  // namespace platform
