/*
 * Gives an empty map and no error, ignoring both name lists.
 */
#include "platform/audio_endpoint_map.h"

namespace platform {

AudioEndpointMapResult ReadAudioEndpointMap(const std::vector<std::string>&,
                                            const std::vector<std::string>&) {
  return AudioEndpointMapResult{AudioEndpointMap{}, {}};
}

}  // namespace platform
