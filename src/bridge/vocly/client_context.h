#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/vocly/command_registry.h"
#include "bridge/vocly/delivery_queue.h"
#include "bridge/vocly/fault_code.h"
#include "bridge/vocly/opus_codec.h"
#include "bridge/vocly/packet_write.h"
#include "bridge/vocly/stream_format.h"
#include "bridge/vocly/websocket.h"

namespace bridge::vocly {

// Per-connection state: command numbering, the outgoing and incoming streams, and the
// connection's single time-out timer. Made when the client loop starts, dropped when it ends;
// the client loop, the connection's I/O task and the writers touch it only under the connector's
// connection lock, and every write it makes is queued, never waited for.
class ClientContext {
 public:
  using Clock = std::chrono::steady_clock;

  ClientContext(std::shared_ptr<WebSocketConnection> ws, std::int64_t streamGuardTimeoutMs);

  // Numbers and writes the logon; on success records it and arms the timer.
  base::Error sendLogon(const config::VoclyConfig& settings, const std::string& version,
                        bool checkMode, std::chrono::milliseconds timeout);

  // The context's part of an outgoing stream start: stream guard, encoder, start_stream. On
  // success the request is buffered until the stream id comes. On failure returns the error and
  // its last-error code.
  std::pair<base::Error, FaultCode> startStream(PacketWrite request,
                                                std::chrono::milliseconds timeout);

  // Numbers and writes stop_stream for the current outgoing stream id.
  base::Error stopStream();

  // Replies to the buffered request, if any, and drops it.
  void FlushBufferedRequest(base::Error result);
  bool hasBufferedRequest() const { return requestBuffered.has_value(); }

  // What the connection's single timer waits for.
  enum class TimerPhase { kNone, kLogon, kOnline, kStreamStart };

  // Arms the timer for a phase, replacing whatever it was armed for.
  void armTimer(TimerPhase phase, std::chrono::milliseconds length) {
    timeoutTimer = Clock::now() + length;
    timerPhase = phase;
    timerMoved = true;
  }
  // Stops the timer only when it is armed for the phase: an answer that ends one phase (say a
  // repeated "online") must not disarm the time-out of another (a pending stream start).
  void stopTimer(TimerPhase phase) {
    if (timerPhase == phase)
      stopTimer();
  }
  // Stops the timer whatever it is armed for.
  void stopTimer() {
    timeoutTimer.reset();
    timerPhase = TimerPhase::kNone;
  }

  static std::int64_t nowUnixMs();

  CommandRegistry commands;
  std::int64_t sendStreamId = 0;
  std::int64_t receiveStreamId = 0;
  std::int64_t receivedPackets = 0;
  std::uint32_t packetNum = 0;
  std::shared_ptr<WebSocketConnection> ws;
  std::optional<OpusStreamEncoder> encoder;
  std::optional<OpusStreamDecoder> decoder;
  std::optional<OpusStreamFormat> audioFmt;
  std::optional<PacketWrite> requestBuffered;
  bool recoverSending = false;
  std::int64_t lastStreamStartTs = 0;
  std::optional<Clock::time_point> timeoutTimer;
  TimerPhase timerPhase = TimerPhase::kNone;
  // Set when the timer was armed: the client loop may be asleep until an older deadline, so
  // whoever armed it wakes the loop after releasing the lock.
  bool timerMoved = false;
  std::int64_t streamGuardTimeoutMs = 0;
  // An outgoing message's trace that the last write under the lock leaves to be written after
  // releasing it, so that no file is written under the lock.
  struct PendingTrace {
    std::int64_t streamId = 0;
    std::vector<core::PcmPacket> packets;
  };
  std::optional<PendingTrace> trace;
  // What the last received message passes to the link. The I/O task hands it to the
  // connection's delivery task after releasing the lock.
  std::optional<IncomingDelivery> delivery;
  // When the connection started, on the monotonic clock.
  Clock::time_point connectionStarted = Clock::now();
};

}  // namespace bridge::vocly
