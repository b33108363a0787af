/*
 * Builds the three JSON command texts the connector writes: logon, start_stream and stop_stream.
 * Each is a fresh object whose members are inserted in the order the text must show them, then
 * serialized.
 */
#include "bridge/vocly/commands.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace bridge::vocly {

// boost::json::object keeps insertion order and serialize writes it compactly.

std::string LogonJson(std::int64_t seq, const config::VoclyConfig& settings,
                      std::string_view version, bool checkMode) {
  boost::json::object o;
  o["seq"] = seq;
  o["command"] = "logon";
  o["username"] = settings.username;
  o["password"] = settings.password;
  o["channel"] = settings.channel;
  o["auth_token"] = settings.token;
  // Check mode changes only the platform type; every other member is still written, including
  // empty credentials.
  o["platform_type"] = checkMode ? "self-check" : "radio gateway";
  o["platform_name"] = "bridge";
  o["version"] = version;
  return boost::json::serialize(o);
}

std::string StartStreamJson(std::int64_t seq, const OutgoingStreamFormat& format) {
  boost::json::object o;
  o["seq"] = seq;
  o["command"] = "start_stream";
  o["type"] = "audio";
  o["codec"] = "opus";
  o["codec_header"] = format.codecHeader;
  o["packet_duration"] = format.packetDuration;
  return boost::json::serialize(o);
}

std::string StopStreamJson(std::int64_t seq, std::int64_t streamId) {
  boost::json::object o;
  // Inserting "command" first puts it ahead of "seq" in the text, unlike the other two commands.
  o["command"] = "stop_stream";
  o["seq"] = seq;
  o["stream_id"] = streamId;
  return boost::json::serialize(o);
}

}  // namespace bridge::vocly
