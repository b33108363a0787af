/*
 * Runs a WebSocket server, optionally over TLS, on one io_context. It answers logon, start_stream
 * and stop_stream according to a Behaviour that stdin commands change, records incoming Opus
 * streams to WAV, and plays tone or WAV streams out. Each accepted socket gets a runSession
 * coroutine that reads messages and a writer coroutine that drains the session's outgoing queue; a
 * send only queues the frame and wakes the writer by cancelling a timer. Server::Command and Stop
 * post onto the io_context, so Impl state is touched only from the thread inside Run. Sessions are
 * held by weak pointers, which live() prunes.
 */
#include "sim_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "sim_audio.h"
#include "sim_output.h"

namespace channel_api_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Awaited operations return (error_code, ...) tuples instead of throwing, so each loop checks ec
// itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Standard base64 with '=' padding: a final group of one byte gives two digits and "==", a group
// of two bytes gives three digits and "=".
std::string base64(const std::vector<std::uint8_t>& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (i + 1 < in.size())
      v |= std::uint32_t{in[i + 1]} << 8;
    if (i + 2 < in.size())
      v |= in[i + 2];
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
  }
  return out;
}

// Collects 6 bits per digit and emits a byte whenever 8 or more are held. Any other character,
// including '=' and whitespace, is skipped, so four digits give three bytes.
std::vector<std::uint8_t> unbase64(const std::string& in) {
  std::vector<std::uint8_t> out;
  std::uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    int d = -1;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    if (c == '+')
      d = 62;
    if (c == '/')
      d = 63;
    if (d < 0)
      continue;
    v = (v << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(v >> bits));
    }
  }
  return out;
}

// Big-endian read of the four bytes at at; the caller guarantees the length.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

// Binary packet layout: byte 0 is 1, bytes 1-4 hold the stream id and bytes 5-8 the packet number,
// both big-endian, then the Opus payload follows.
std::vector<std::uint8_t> audioPacket(std::uint32_t stream, std::uint32_t packet,
                                      const std::vector<std::uint8_t>& opus) {
  // Sized once: growing a nine-byte list trips GCC 12's array-bounds check at -O2.
  std::vector<std::uint8_t> out(9 + opus.size());
  out[0] = 1;
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(stream >> (24 - 8 * i));
    out[static_cast<std::size_t>(5 + i)] = static_cast<std::uint8_t>(packet >> (24 - 8 * i));
  }
  std::copy(opus.begin(), opus.end(), out.begin() + 9);
  return out;
}

// A missing field, or one that isn't an integer such as a double or a string, reads as 0.
std::int64_t intOf(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr)
    return 0;
  if (v->is_int64())
    return v->get_int64();
  if (v->is_uint64())
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

// A missing or non-string field reads as an empty string.
std::string stringOf(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An incoming stream from the bridge being decoded and recorded.
struct Recording {
  // rate, channels and frameMs stay 0 and decoder stays null when start_stream carried no usable
  // codec header; such a recording decodes nothing but is still reported on stop.
  int rate = 0;
  int channels = 0;
  int frameMs = 0;
  std::unique_ptr<Decoder> decoder;
  Pcm pcm;
  // packets counts decoded packets, failures counts the ones the decoder rejected.
  int packets = 0;
  int failures = 0;
};

// How the simulator answers; changed by commands.
struct Behaviour {
  std::string logonMode = "ok";  // ok | silent | refuse
  std::string logonError;
  bool onlineAfterLogon = true;
  std::string startMode = "ok";  // ok | silent | noid | refuse
  std::string startError;
  // Milliseconds the start_stream answer waits; 0 or less answers at once.
  int startDelayMs = 0;
  // Ids handed out by accepted start_stream requests, counting up from 100.
  std::int64_t nextStreamId = 100;
};

// Stream-independent face of a session, so Impl can queue frames and drop connections without
// knowing whether TLS is in use.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::vector<std::uint8_t> bytes) = 0;
  virtual void Drop() = 0;

  int id = 0;
  // Set only by an accepted logon; play sends only to sessions that have it set.
  bool loggedOn = false;
  std::string channel;
  // Incoming streams, keyed by the stream id this simulator handed out.
  std::map<std::int64_t, Recording> recordings;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  asio::io_context ioc;
  // Keeps ioc.run() from returning while nothing is pending, so Run returns through Stop's
  // ioc.stop().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  // Engaged only when both a certificate and a key were given; it selects the TLS session type on
  // accept.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  Behaviour behaviour;
  // Weak, so a session lives only as long as its own coroutines hold it.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  int nextSessionId = 1;

  // Prunes expired entries and returns strong pointers, so a caller can send to or drop each
  // session without it vanishing mid-loop.
  std::vector<std::shared_ptr<SessionBase>> live() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    for (const auto& w : sessions) {
      if (auto s = w.lock())
        out.push_back(s);
    }
    return out;
  }

  asio::awaitable<void> acceptLoop();
  template <class Stream>
  asio::awaitable<void> runSession(tcp::socket socket);
  void onText(SessionBase& s, const std::string& text);
  void onBinary(SessionBase& s, const std::string& bytes);
  void finishRecording(SessionBase& s, std::int64_t streamId);
  asio::awaitable<void> play(std::int64_t streamId, Pcm pcm, int frameMs, int gapMs, int leadMs);
  void command(const std::string& line);
};

namespace {

template <class Stream>
class Session final : public SessionBase {
 public:
  explicit Session(Stream stream) : ws_(std::move(stream)) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Queues the frame and cancels the timer the writer may be parked on, which wakes it.
  void SendText(std::string text) override {
    queue_.push_back({false, std::vector<std::uint8_t>(text.begin(), text.end())});
    signal_.cancel();
  }
  void SendBinary(std::vector<std::uint8_t> bytes) override {
    queue_.push_back({true, std::move(bytes)});
    signal_.cancel();
  }
  // Shutting and closing the socket fails the pending read in runSession, which ends the session;
  // open_ false makes the writer leave its loop.
  void Drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    open_ = false;
    signal_.cancel();
  }
  bool open() const { return open_; }
  // Called when the read loop ends, so the writer leaves its loop.
  void closed() {
    open_ = false;
    signal_.cancel();
  }

  // Holds a strong self reference for as long as it runs. Frames go out one at a time in queue
  // order, with the text/binary flag set before each write, and a write error ends the writer. On
  // an empty queue it parks on a timer that never expires until a send or close cancels it.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (open_) {
      if (queue_.empty()) {
        signal_.expires_at(asio::steady_timer::time_point::max());
        co_await signal_.async_wait(kTuple);
        continue;
      }
      auto item = std::move(queue_.front());
      queue_.pop_front();
      ws_.binary(item.first);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(item.second), kTuple);
      if (ec)
        break;
    }
  }

 private:
  websocket::stream<Stream> ws_;
  // Pairs of (binary flag, payload).
  std::deque<std::pair<bool, std::vector<std::uint8_t>>> queue_;
  asio::steady_timer signal_{ws_.get_executor()};
  bool open_ = true;
};

}  // namespace

asio::awaitable<void> Server::Impl::acceptLoop() {
  while (true) {
    // An accept error, such as the one from the acceptor closing in Stop, ends the loop.
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec)
      co_return;
    if (tls) {
      asio::co_spawn(ioc, runSession<beast::ssl_stream<beast::tcp_stream>>(std::move(socket)),
                     asio::detached);
    } else {
      asio::co_spawn(ioc, runSession<beast::tcp_stream>(std::move(socket)), asio::detached);
    }
  }
}

template <class Stream>
asio::awaitable<void> Server::Impl::runSession(tcp::socket socket) {
  // This coroutine holds one strong reference to the session and its writer holds another.
  std::shared_ptr<Session<Stream>> session;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    session = std::make_shared<Session<Stream>>(Stream(std::move(socket)));
  } else {
    // TLS sessions do the server handshake before any HTTP; a failure is reported and the socket
    // is released.
    session = std::make_shared<Session<Stream>>(Stream(std::move(socket), *tls));
    auto [ec] =
        co_await session->ws().next_layer().async_handshake(ssl::stream_base::server, kTuple);
    if (ec) {
      emit({{"event", "tls_failed"}, {"error", ec.message()}});
      co_return;
    }
  }
  // Adds a Server header to the upgrade response.
  session->ws().set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "channel-api-sim");
  }));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  // The upgrade request is read separately so its target and headers can be reported, then handed
  // to async_accept.
  auto [hec, hn] =
      co_await beast::http::async_read(session->ws().next_layer(), buffer, request, kTuple);
  if (hec)
    co_return;
  json::object headers;
  for (const auto& field : request) {
    // A repeated header name keeps only its last value.
    headers[std::string(field.name_string())] = std::string(field.value());
  }
  auto [aec] = co_await session->ws().async_accept(request, kTuple);
  if (aec)
    co_return;

  // Only sessions that complete the upgrade get an id and a place in sessions; ids start at 1.
  session->id = nextSessionId++;
  sessions.push_back(session);
  emit({{"event", "connected"},
        {"conn", session->id},
        {"target", std::string(request.target())},
        {"headers", headers}});
  asio::co_spawn(ioc, session->writer(), asio::detached);

  beast::flat_buffer in;
  while (true) {
    auto [ec, n] = co_await session->ws().async_read(in, kTuple);
    if (ec)
      break;
    // Each message is copied out and the buffer emptied, so the next read starts from an empty
    // buffer.
    const std::string bytes = beast::buffers_to_string(in.data());
    in.consume(in.size());
    if (session->ws().got_text()) {
      onText(*session, bytes);
    } else {
      onBinary(*session, bytes);
    }
  }
  // Recordings never stopped go with the session; only stop_stream writes a WAV.
  session->closed();
  emit({{"event", "disconnected"}, {"conn", session->id}});
}

void Server::Impl::onText(SessionBase& s, const std::string& text) {
  boost::system::error_code ec;
  // Every text message is reported verbatim. One that parses to a JSON object also carries it as
  // "msg", and only those are answered.
  json::value doc = json::parse(text, ec);
  json::object event{{"event", "recv"}, {"conn", s.id}, {"text", text}};
  if (ec || !doc.is_object()) {
    emit(std::move(event));
    return;
  }
  const json::object& msg = doc.get_object();
  event["msg"] = msg;
  emit(std::move(event));

  const std::string command = stringOf(msg, "command");
  // A missing seq is answered with 0.
  const std::int64_t seq = intOf(msg, "seq");
  if (command == "logon") {
    // The channel is stored even when the logon is refused or ignored.
    s.channel = stringOf(msg, "channel");
    if (behaviour.logonMode == "silent")
      return;
    if (behaviour.logonMode == "refuse") {
      s.SendText(json::serialize(
          json::object{{"seq", seq}, {"success", false}, {"error", behaviour.logonError}}));
      return;
    }
    s.loggedOn = true;
    s.SendText(json::serialize(json::object{{"seq", seq}, {"success", true}}));
    if (behaviour.onlineAfterLogon) {
      s.SendText(json::serialize(json::object{
          {"command", "on_channel_status"}, {"channel", s.channel}, {"status", "online"}}));
    }
  } else if (command == "start_stream") {
    if (behaviour.startMode == "silent")
      return;
    json::object reply{{"seq", seq}};
    if (behaviour.startMode == "refuse") {
      reply["success"] = false;
      reply["error"] = behaviour.startError;
    } else if (behaviour.startMode == "noid") {
      reply["success"] = true;
    } else {
      // Only "ok" mode uses up an id and opens a recording.
      const std::int64_t id = behaviour.nextStreamId++;
      reply["success"] = true;
      reply["stream_id"] = id;
      // Codec header bytes 0-1 hold the little-endian sample rate and byte 3 the frame length in
      // ms. Channels come from packet_duration divided by that length, matching play's frameMs
      // times channels: 60 ms with packet_duration 120 gives 2 channels.
      const auto header = unbase64(stringOf(msg, "codec_header"));
      Recording rec;
      if (header.size() >= 4 && header[3] != 0) {
        rec.rate = header[0] | (header[1] << 8);
        rec.frameMs = header[3];
        rec.channels = static_cast<int>(intOf(msg, "packet_duration") / header[3]);
        rec.decoder = std::make_unique<Decoder>(rec.rate, rec.channels);
        rec.pcm.rate = rec.rate;
        rec.pcm.channels = rec.channels;
      }
      s.recordings[id] = std::move(rec);
    }
    const std::string text = json::serialize(reply);
    // A delayed answer uses a timer kept alive by its own handler's capture and a weak session
    // pointer, so a session that is gone by then gets nothing. The reply text is fixed now, not
    // when it is sent.
    if (behaviour.startDelayMs <= 0) {
      s.SendText(text);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    timer->expires_after(std::chrono::milliseconds(behaviour.startDelayMs));
    timer->async_wait([timer, weak = s.weak_from_this(), text](beast::error_code) {
      if (auto session = weak.lock())
        session->SendText(text);
    });
  } else if (command == "stop_stream") {
    // Always succeeds, even for an unknown stream id, which finishRecording then ignores.
    s.SendText(json::serialize(json::object{{"seq", seq}, {"success", true}}));
    finishRecording(s, intOf(msg, "stream_id"));
  }
}

void Server::Impl::onBinary(SessionBase& s, const std::string& bytes) {
  // Anything shorter than the 9-byte header is reported and otherwise ignored.
  if (bytes.size() < 9) {
    emit({{"event", "short_binary"}, {"conn", s.id}, {"bytes", bytes.size()}});
    return;
  }
  const std::int64_t streamId = be32(bytes, 1);
  const std::int64_t packetId = be32(bytes, 5);
  json::object event{{"event", "audio"},
                     {"conn", s.id},
                     {"stream_id", streamId},
                     {"packet_id", packetId},
                     {"type", static_cast<int>(static_cast<std::uint8_t>(bytes[0]))},
                     {"bytes", bytes.size()}};
  auto it = s.recordings.find(streamId);
  // Only packets of a recording with a working decoder are decoded; any other packet is reported
  // with no values or level.
  if (it != s.recordings.end() && it->second.decoder && it->second.decoder->ok()) {
    Recording& rec = it->second;
    const int n =
        rec.decoder->decode(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 9,
                            static_cast<int>(bytes.size() - 9), rec.pcm.samples, rec.rate);
    event["values"] = n;
    if (n < 0) {
      ++rec.failures;
    } else {
      ++rec.packets;
      int level = 0;
      // Level is the peak absolute value among the values just appended: -3, 7, -12, 5 give 12.
      for (auto it = rec.pcm.samples.end() - n; it != rec.pcm.samples.end(); ++it) {
        level = std::max(level, std::abs(int{*it}));
      }
      event["level"] = level;
    }
  }
  emit(std::move(event));
}

void Server::Impl::finishRecording(SessionBase& s, std::int64_t streamId) {
  auto it = s.recordings.find(streamId);
  if (it == s.recordings.end())
    return;
  Recording& rec = it->second;
  json::object event{{"event", "stream_stopped"}, {"conn", s.id},
                     {"stream_id", streamId},     {"packets", rec.packets},
                     {"failures", rec.failures},  {"values", rec.pcm.samples.size()},
                     {"rate", rec.rate},          {"channels", rec.channels},
                     {"frame_ms", rec.frameMs}};
  // Without a record folder the stream is reported but not saved; a failed write just leaves out
  // "wav".
  if (!options.recordDir.empty()) {
    // The name comes from the stream id alone, so a later stream with the same id writes to the
    // same path.
    const std::string path = (std::filesystem::path(options.recordDir) /
                              ("sim_stream_" + std::to_string(streamId) + ".wav"))
                                 .string();
    if (writeWav(path, rec.pcm))
      event["wav"] = path;
  }
  s.recordings.erase(it);
  emit(std::move(event));
}

asio::awaitable<void> Server::Impl::play(std::int64_t streamId, Pcm pcm, int frameMs, int gapMs,
                                         int leadMs) {
  // Targets are fixed when play starts: later logons don't join, and sessions that have gone away
  // are skipped by the weak lock.
  std::vector<std::weak_ptr<SessionBase>> targets;
  for (const auto& s : live()) {
    if (s->loggedOn)
      targets.push_back(s);
  }
  // Mirrors what onText parses: rate low byte, rate high byte, 1, then frame ms. 16000 Hz at 60 ms
  // gives 0x80, 0x3E, 1, 60.
  const std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(pcm.rate & 0xff),
                                            static_cast<std::uint8_t>(pcm.rate >> 8), 1,
                                            static_cast<std::uint8_t>(frameMs)};
  auto sendAll = [&](auto make) {
    for (const auto& w : targets) {
      if (auto s = w.lock())
        make(*s);
    }
  };
  // packet_duration is frameMs times channels, which onText divides back into a channel count.
  const std::string start =
      json::serialize(json::object{{"command", "on_stream_start"},
                                   {"stream_id", streamId},
                                   {"codec", "opus"},
                                   {"codec_header", base64(header)},
                                   {"packet_duration", frameMs * pcm.channels}});
  sendAll([&](SessionBase& s) { s.SendText(start); });

  Encoder encoder(pcm.rate, pcm.channels);
  // Samples per channel per frame: 16000 Hz at 60 ms gives 960, so a mono frame holds 960 values
  // and a stereo frame 1920.
  const int frameSize = pcm.rate * frameMs / 1000;
  const std::size_t frameValues = static_cast<std::size_t>(frameSize) * pcm.channels;
  asio::steady_timer timer(ioc);
  // The lead delay falls between on_stream_start and the first packet.
  if (leadMs > 0) {
    timer.expires_after(std::chrono::milliseconds(leadMs));
    co_await timer.async_wait(kTuple);
  }
  // Each deadline advances from a fixed start by frameMs, so timer lateness doesn't accumulate.
  // The first packet goes out at once.
  auto next = std::chrono::steady_clock::now();
  std::uint32_t packetId = 0;
  // A trailing partial frame is dropped: a 1000 ms tone at 16000 Hz in 60 ms frames sends 16
  // packets and leaves 40 ms unsent.
  for (std::size_t at = 0; at + frameValues <= pcm.samples.size(); at += frameValues) {
    const auto opus = encoder.encode(pcm.samples.data() + at, frameSize);
    // Packet numbers start at 1.
    ++packetId;
    const auto packet = audioPacket(static_cast<std::uint32_t>(streamId), packetId, opus);
    sendAll([&](SessionBase& s) { s.SendBinary(packet); });
    if (packetId == 1) {
      // first_sent follows queuing on every target, not the actual write.
      emit({{"event", "first_sent"}, {"stream_id", streamId}, {"connections", targets.size()}});
    }
    next += std::chrono::milliseconds(frameMs);
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
  }
  // gap_ms is waited after the last packet's pacing slot, before on_stream_stop.
  if (gapMs > 0) {
    timer.expires_after(std::chrono::milliseconds(gapMs));
    co_await timer.async_wait(kTuple);
  }
  const std::string stop =
      json::serialize(json::object{{"command", "on_stream_stop"}, {"stream_id", streamId}});
  sendAll([&](SessionBase& s) { s.SendText(stop); });
  // packets is the number sent, 0 for audio shorter than one frame.
  emit({{"event", "play_done"}, {"stream_id", streamId}, {"packets", packetId}});
}

// Splits a stdin line into a verb and the rest, which is kept whole for "send" and the error
// texts. Known verbs and a blank line end with an ack; an unknown verb or a failed WAV load emits
// error with no ack.
void Server::Impl::command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in >> std::ws, rest);
  std::istringstream args(rest);

  if (verb == "logon") {
    // Any mode word is taken; words other than silent and refuse act as ok. The error text is
    // whatever follows the mode, empty if nothing does.
    args >> behaviour.logonMode;
    std::getline(args >> std::ws, behaviour.logonError);
  } else if (verb == "online") {
    std::string v;
    args >> v;
    // Anything but "off", including nothing at all, turns it on.
    behaviour.onlineAfterLogon = v != "off";
  } else if (verb == "start") {
    // As for logon, unknown mode words act as ok.
    args >> behaviour.startMode;
    std::getline(args >> std::ws, behaviour.startError);
  } else if (verb == "startdelay") {
    args >> behaviour.startDelayMs;
  } else if (verb == "status") {
    std::string channel;
    std::string status;
    args >> channel >> status;
    const std::string text = json::serialize(
        json::object{{"command", "on_channel_status"}, {"channel", channel}, {"status", status}});
    // Sent to every live session, logged on or not.
    for (const auto& s : live())
      s->SendText(text);
  } else if (verb == "kick") {
    const std::string text =
        json::serialize(json::object{{"command", "on_error"}, {"error", "kicked"}});
    for (const auto& s : live())
      s->SendText(text);
  } else if (verb == "drop") {
    // The acceptor stays open, so clients can connect again.
    for (const auto& s : live())
      s->Drop();
  } else if (verb == "send") {
    // rest goes out as it stands, not wrapped as JSON.
    for (const auto& s : live())
      s->SendText(rest);
  } else if (verb == "stopstream") {
    std::int64_t id = 0;
    args >> id;
    const std::string text =
        json::serialize(json::object{{"command", "on_stream_stop"}, {"stream_id", id}});
    // Sent to every session, whether or not that stream was ever played.
    for (const auto& s : live())
      s->SendText(text);
  } else if (verb == "play") {
    // play <stream_id> <tone:<hz>:<ms>|wav-path> [frame_ms] [rate] [channels] [gap_ms]
    //      [lead_ms]
    std::int64_t id = 0;
    std::string source;
    int frameMs = 60;
    int rate = 16000;
    int channels = 1;
    int gapMs = 0;
    int leadMs = 0;
    args >> id >> source;
    // A failed integer read stores 0, so each default is restored afterwards; once one read fails,
    // the later ones fail too and keep their defaults.
    if (!(args >> frameMs))
      frameMs = 60;
    if (!(args >> rate))
      rate = 16000;
    if (!(args >> channels))
      channels = 1;
    if (!(args >> gapMs))
      gapMs = 0;
    if (!(args >> leadMs))
      leadMs = 0;
    Pcm pcm;
    if (source.starts_with("tone:")) {
      double hz = 1000;
      int ms = 1000;
      // Fields sscanf can't read keep their defaults of 1000 Hz and 1000 ms.
      std::sscanf(source.c_str(), "tone:%lf:%d", &hz, &ms);
      // Tones use the given rate and channels at level 8000. A WAV keeps its own rate and channels
      // and ignores those arguments.
      pcm = makeTone(hz, ms, rate, channels, 8000);
    } else {
      std::string error;
      auto wav = readWav(source, error);
      if (!wav) {
        emit({{"event", "error"}, {"error", error}});
        return;
      }
      pcm = std::move(*wav);
    }
    // Playback runs as its own coroutine, so several streams can play at once and the ack is
    // emitted before any audio.
    asio::co_spawn(ioc, play(id, std::move(pcm), frameMs, gapMs, leadMs), asio::detached);
  } else if (verb == "sessions") {
    json::array list;
    for (const auto& s : live()) {
      list.push_back(json::object{{"conn", s->id}, {"logged_on", s->loggedOn}});
    }
    emit({{"event", "sessions"}, {"sessions", list}});
  } else if (!verb.empty()) {
    emit({{"event", "error"}, {"error", "unknown command: " + verb}});
    return;
  }
  emit({{"event", "ack"}, {"command", line}});
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() = default;

bool Server::Start(std::string& error) {
  auto& o = impl_->options;
  try {
    // TLS only when both files are given; either one alone gives a plain server.
    if (!o.certFile.empty() && !o.keyFile.empty()) {
      impl_->tls.emplace(ssl::context::tls_server);
      impl_->tls->use_certificate_chain_file(o.certFile);
      impl_->tls->use_private_key_file(o.keyFile, ssl::context::pem);
    }
    // A bad address or a failing bind throws, and the message is returned as the error.
    const tcp::endpoint endpoint(asio::ip::make_address(o.address), o.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // Spawned before Run, so accepting begins only once Run drives the io_context.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  // Reports the bound port, so with --port 0 the port the system chose is visible.
  emit({{"event", "listening"},
        {"port", impl_->acceptor.local_endpoint().port()},
        {"tls", impl_->tls.has_value()}});
  return true;
}

void Server::Run() {
  impl_->ioc.run();
}

void Server::Stop() {
  // Runs on the io_context thread: closing the acceptor ends acceptLoop, every session is dropped,
  // and ioc.stop() makes Run return.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& s : impl->live())
      s->Drop();
    impl->ioc.stop();
  });
}

void Server::Command(std::string line) {
  // The line is moved into the handler, so commands run in order on the io_context thread,
  // alongside the session handlers.
  asio::post(impl_->ioc, [impl = impl_.get(), line = std::move(line)] { impl->command(line); });
}

}  // namespace channel_api_sim
