// Text messages from the Channel API server: every response and event goes through
// parseResponse. A message is taken exactly when it is a JSON object whose known members have
// their JSON types; what it yields writes back and reads again unchanged; the answers drawn from
// it (error, stream id, refusal kinds, the matching command, the incoming stream's format) keep
// their rules.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/vocly/command_registry.h"
#include "bridge/vocly/response.h"
#include "bridge/vocly/stream_format.h"
#include "fuzz_support.h"

namespace {

using bridge::vocly::ResponseJson;
namespace json = boost::json;

// The JSON types a known member may have; fits also accepts null for each of them.
enum class Kind { kText, kInteger, kBool };

struct Member {
  std::string_view name;
  Kind kind;
};

// Each member whose type parseResponse must check. Members not listed here are ignored by
// acceptable, so any value is allowed for them.
constexpr Member kMembers[] = {
    {"command", Kind::kText},
    {"seq", Kind::kInteger},
    {"codec", Kind::kText},
    {"codec_header", Kind::kText},
    {"packet_duration", Kind::kInteger},
    {"success", Kind::kBool},
    {"stream_id", Kind::kInteger},
    {"refresh_token", Kind::kText},
    {"status", Kind::kText},
    {"error", Kind::kText},
    {"channel", Kind::kText},
};

// Null passes for every kind. An integer must fit in int64: 9223372036854775807 passes, while
// 9223372036854775808, which Boost.JSON stores as uint64, does not. A double such as 1.0 never
// counts as an integer.
bool fits(const json::value& value, Kind kind) {
  if (value.is_null())
    return true;
  switch (kind) {
    case Kind::kText:
      return value.is_string();
    case Kind::kBool:
      return value.is_bool();
    case Kind::kInteger:
      return value.is_int64() ||
             (value.is_uint64() &&
              value.get_uint64() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

// Whether the message should be taken, judged from Boost.JSON's own reading. Every occurrence
// of a member counts, duplicates included.
bool acceptable(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload puts malformed text into ec instead of throwing.
  const json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object())
    return false;
  // One mistyped known member rejects the whole message: {"seq":"1"} is refused, while
  // {"seq":1,"extra":[]} is taken.
  for (const auto& entry : doc.get_object()) {
    for (const Member& member : kMembers) {
      if (entry.key() == member.name && !fits(entry.value(), member.kind))
        return false;
    }
  }
  return true;
}

// Writes all eleven fields back, whatever their values, so parsing the result must give each field
// back exactly.
json::object toJson(const ResponseJson& r) {
  return json::object{{"command", r.command},
                      {"seq", r.seq},
                      {"codec", r.codec},
                      {"codec_header", r.codec_header},
                      {"packet_duration", r.packet_duration},
                      {"success", r.success},
                      {"stream_id", r.stream_id},
                      {"refresh_token", r.refresh_token},
                      {"status", r.status},
                      {"error", r.error},
                      {"channel", r.channel}};
}

// Field-by-field equality over the same eleven members that toJson writes.
bool same(const ResponseJson& a, const ResponseJson& b) {
  return a.command == b.command && a.seq == b.seq && a.codec == b.codec &&
         a.codec_header == b.codec_header && a.packet_duration == b.packet_duration &&
         a.success == b.success && a.stream_id == b.stream_id &&
         a.refresh_token == b.refresh_token && a.status == b.status && a.error == b.error &&
         a.channel == b.channel;
}

// The commands a connection has written: logon, then start and stop of a few streams.
void checkMatching(const ResponseJson& response) {
  // A fresh registry holds seqs 1 to 60. Seq 1 is logon, even seqs are start_stream and odd seqs
  // are stop_stream.
  bridge::vocly::CommandRegistry registry;
  constexpr std::int64_t kWritten = 60;
  for (std::int64_t i = 0; i < kWritten; ++i) {
    const std::int64_t seq = registry.Next();
    FUZZ_CHECK(seq == i + 1);
    registry.Record(seq, seq == 1 ? "logon" : (seq % 2 == 0 ? "start_stream" : "stop_stream"));
  }
  // Take must find exactly the recorded seqs. A seq outside 1..60, such as 0 or 61, finds nothing
  // and leaves all 60 entries in place.
  const std::optional<std::string> command = registry.Take(response.seq);
  const bool recorded = response.seq >= 1 && response.seq <= kWritten;
  FUZZ_CHECK(command.has_value() == recorded);
  if (!recorded) {
    FUZZ_CHECK(registry.Size() == static_cast<std::size_t>(kWritten));
    return;
  }
  FUZZ_CHECK(!registry.Holds(response.seq));
  // After a Take, another entry stays only if it is at most 50 below the taken seq. Taking 60
  // keeps 10..59 and drops 1..9; taking 40 keeps every other entry.
  for (std::int64_t seq = 1; seq <= kWritten; ++seq) {
    if (seq != response.seq)
      FUZZ_CHECK(registry.Holds(seq) == (seq + 50 >= response.seq));
  }
  // A second Take of the same seq finds nothing, so a repeated response is matched only once.
  FUZZ_CHECK(!registry.Take(response.seq));
}

void checkAnswers(const ResponseJson& r) {
  // An error exists exactly when the error text is non-empty, and its message is that text.
  const base::Error err = bridge::vocly::getError(r);
  FUZZ_CHECK(static_cast<bool>(err) == !r.error.empty());
  if (err)
    FUZZ_CHECK(err.message() == r.error);
  // The id counts only on a successful response with a positive stream_id. Success false with 7
  // gives 0, and so does success with -3.
  const std::int64_t id = bridge::vocly::getStreamId(r);
  FUZZ_CHECK(id >= 0);
  FUZZ_CHECK(id == ((r.success && r.stream_id > 0) ? r.stream_id : 0));
  std::string detail;
  // A channel verification error is error text starting with "channel not found:" and ending with
  // the returned detail. It is never also an auth error.
  if (bridge::vocly::isChannelVerificationError(r, &detail)) {
    FUZZ_CHECK(r.error.starts_with("channel not found:"));
    FUZZ_CHECK(r.error.ends_with(detail));
    FUZZ_CHECK(!bridge::vocly::isAuthError(r));
  }
  // A format is found only with a codec header and a non-zero packet duration. It copies that
  // duration, and its sample rate lies within 0..65535.
  if (const auto format = bridge::vocly::parseOpusStreamFormat(r)) {
    FUZZ_CHECK(!r.codec_header.empty() && r.packet_duration != 0);
    FUZZ_CHECK(format->duration == r.packet_duration);
    FUZZ_CHECK(format->sampleRate >= 0 && format->sampleRate <= 0xFFFF);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietProcessLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ResponseJson> response = bridge::vocly::parseResponse(text);
  // The parser must take exactly the messages that acceptable takes.
  FUZZ_CHECK(response.has_value() == acceptable(text));
  if (!response)
    return 0;
  // Round trip: the written form must parse again into equal fields.
  const std::string written = json::serialize(toJson(*response));
  const std::optional<ResponseJson> again = bridge::vocly::parseResponse(written);
  FUZZ_CHECK(again && same(*response, *again));
  checkMatching(*response);
  checkAnswers(*response);
  return 0;
}
