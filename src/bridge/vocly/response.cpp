/*
 * Decodes one server message, a JSON object, into a ResponseJson, and then reads that record
 * through small helpers that classify its error text. parseResponse walks the object's members
 * once and sends each known key through a type-checked reader. Any one mismatched member makes the
 * whole message fail to decode. The helpers only look at fields that are already filled: error,
 * success and stream_id.
 */
#include "bridge/vocly/response.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>

namespace bridge::vocly {
namespace {

// Member assignment with the JSON type rules of the record: null leaves the zero value, a
// mismatched type fails the whole decoding.
bool readString(const boost::json::value& v, std::string& out) {
  if (v.is_null())
    return true;
  if (!v.is_string())
    return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

// Accepts both signed and unsigned JSON integers, since boost::json keeps non-negative numbers
// above the int64 range as uint64.
bool readInt(const boost::json::value& v, std::int64_t& out) {
  if (v.is_null())
    return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    // An unsigned value above the int64 maximum cannot be stored without wrapping, so the whole
    // decoding fails instead.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  // Fractions and exponents do not fit an integer member.
  return false;
}

bool readBool(const boost::json::value& v, bool& out) {
  if (v.is_null())
    return true;
  if (!v.is_bool())
    return false;
  out = v.get_bool();
  return true;
}

constexpr std::string_view kChannelNotFound = "channel not found:";

constexpr std::array<std::string_view, 8> kAuthErrors = {
    "not authorized",    "invalid username", "invalid password",    "brute force",
    "not enough params", "wrong network",    "invalid credentials", "suspended",
};

}  // namespace

std::optional<ResponseJson> parseResponse(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(bytes, ec);
  if (ec || !doc.is_object())
    return std::nullopt;

  ResponseJson r;
  // Unknown keys leave ok true, so members this record does not list are skipped without failing.
  for (const auto& member : doc.get_object()) {
    const std::string_view key = member.key();
    const boost::json::value& v = member.value();
    bool ok = true;
    if (key == "command") {
      ok = readString(v, r.command);
    } else if (key == "seq") {
      ok = readInt(v, r.seq);
    } else if (key == "codec") {
      ok = readString(v, r.codec);
    } else if (key == "codec_header") {
      ok = readString(v, r.codec_header);
    } else if (key == "packet_duration") {
      ok = readInt(v, r.packet_duration);
    } else if (key == "success") {
      ok = readBool(v, r.success);
    } else if (key == "stream_id") {
      ok = readInt(v, r.stream_id);
    } else if (key == "refresh_token") {
      ok = readString(v, r.refresh_token);
    } else if (key == "status") {
      ok = readString(v, r.status);
    } else if (key == "error") {
      ok = readString(v, r.error);
    } else if (key == "channel") {
      ok = readString(v, r.channel);
    }
    if (!ok)
      return std::nullopt;
  }
  return r;
}

// The returned error holds only the raw text, with no prefix; an empty text yields the default,
// empty error.
base::Error getError(const ResponseJson& response) {
  if (response.error.empty())
    return {};
  return base::Error(response.error);
}

std::int64_t getStreamId(const ResponseJson& response) {
  // Both conditions are needed: success false with stream_id 7 gives 0, and so does success true
  // with stream_id -1.
  if (response.success && response.stream_id > 0)
    return response.stream_id;
  return 0;
}

bool isAuthError(const ResponseJson& response) {
  // The comparison is exact and case-sensitive against the whole text, so "Not authorized" or "not
  // authorized." do not count.
  for (std::string_view text : kAuthErrors) {
    if (response.error == text)
      return true;
  }
  return false;
}

bool isChannelVerificationError(const ResponseJson& response, std::string* detail) {
  if (!response.error.starts_with(kChannelNotFound))
    return false;
  // Only the prefix is cut off: "channel not found: abc" gives a detail of " abc", with its
  // leading space kept.
  if (detail != nullptr)
    *detail = response.error.substr(kChannelNotFound.size());
  return true;
}

}  // namespace bridge::vocly
