#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bridge/config/config_model.h"
#include "bridge/jps/client_state.h"
#include "bridge/jps/jitter_buffer.h"
#include "bridge/jps/timing.h"
#include "bridge/jps/udp_socket.h"
#include "log/logs.h"

namespace bridge::jps {

// One direction of a JPS connection: the stream constants, the send counter, the play-out
// flag and a jitter buffer of its own. Each connection makes two, one for the send side and
// one for the read task; both share the connection's socket and the client's state.
struct Context {
  static constexpr std::size_t headerLen = 8;
  static constexpr std::uint8_t vocoder = 5;                    // G.711 mu-law
  static constexpr std::uint8_t framesCount = 5;                // 20 ms frames per packet
  static constexpr std::chrono::milliseconds packetAudio{100};  // audio carried per packet
  static constexpr std::chrono::milliseconds receiveAudio{20};  // audio per play-out step
  static constexpr std::size_t payloadLen =
      JitterBuffer::kSampleRate * static_cast<std::size_t>(packetAudio.count()) / 1000;
  static constexpr std::uint8_t statusCor = 0x01;

  Context(const config::JpsConfig& config, const Timing& timing, ClientState& state,
          logging::Logger log, std::shared_ptr<UdpSocket> connection);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Done when a message ends in either direction: empty buffer, counter 0, not playing.
  void Reset();

  const config::JpsConfig config;
  const Timing timing;
  ClientState& state;
  logging::Logger log;
  const std::shared_ptr<UdpSocket> connection;
  JitterBuffer jitterBuffer;

  std::uint8_t packetNum = 0;
  bool isDequeueing = false;
  // Send side: the link ended the message while the buffer was empty, so no marker could be
  // queued; the end packet goes out at the next send tick.
  bool endPending = false;
  // Receive side: makes the read task's look at an incoming message and its push one step
  // against the end of that message in its play-out.
  std::mutex messageMu;
};

}  // namespace bridge::jps
