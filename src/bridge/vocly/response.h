#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge::vocly {

// Every JSON message the server sends, response or event, decodes into this record. Absent
// members keep their zero values; members not listed are ignored.
struct ResponseJson {
  std::string command;
  std::int64_t seq = 0;
  std::string codec;
  std::string codec_header;
  std::int64_t packet_duration = 0;
  bool success = false;
  std::int64_t stream_id = 0;
  std::string refresh_token;
  std::string status;
  std::string error;
  std::string channel;
};

// nullopt when the bytes are not a JSON object of that shape: not JSON, not an object, or a
// listed member of the wrong JSON type (a fractional seq, a numeric status). Binary audio
// packets take this road, since they never decode as JSON.
std::optional<ResponseJson> parseResponse(std::string_view bytes);

// An error carrying the response's error text; none when that text is empty.
base::Error getError(const ResponseJson& response);

// The assigned stream id when the response reports success with a positive id; otherwise 0.
std::int64_t getStreamId(const ResponseJson& response);

// Whether a refused logon names bad credentials or a blocked account.
bool isAuthError(const ResponseJson& response);

// Whether a refused logon names an unknown channel; detail (when given) receives the text after
// the "channel not found:" prefix, unchanged.
bool isChannelVerificationError(const ResponseJson& response, std::string* detail = nullptr);

}  // namespace bridge::vocly
