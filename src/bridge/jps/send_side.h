#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/pacer.h"
#include "base/reply.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/client_core.h"
#include "bridge/jps/context.h"
#include "bridge/jps/ticker.h"
#include "bridge/jps/udp_socket.h"

namespace bridge::jps {

// The send side of one connection: idle, buffering (sending, not dequeueing) or playing
// (sending and dequeueing, one packet per send tick). The link's threads queue audio with
// Write on their own thread; the send ticks and keep-alives run as a job of the shared pacer.
// One mutex guards the buffer, the counter, the flags and the tickers, and is never held
// across a send, a hand-over or a wait, so a writer never waits for the network.
class SendSide {
 public:
  SendSide(ClientCore& client, std::shared_ptr<UdpSocket> connection);
  ~SendSide() { Stop(); }

  SendSide(const SendSide&) = delete;
  SendSide& operator=(const SendSide&) = delete;

  // Takes one packet of the link's message (null ends the message) and answers whether it was
  // accepted. Nullopt once the send side has ended: the connection is gone.
  std::optional<base::Error> Write(const core::PcmPacketPtr& packet);

  // Starts sending: the buffered audio at a steady pace, keep-alives while idle.
  void Start();
  // Ends the send side unless it has ended on its own; no tick runs after this returns and
  // the socket is closed.
  void Stop();
  // Closed when the send side has ended: a send failed, or Stop was called.
  const base::ChannelPtr<base::Unit>& Ended() const { return chEnded_; }

 private:
  using Clock = Ticker::Clock;

  // What a due tick sends once the lock is released; empty bytes when nothing is to be sent.
  struct Due {
    enum class Kind { kNone, kAudio, kKeepalive } kind = Kind::kNone;
    std::vector<std::uint8_t> bytes;
    bool endsMessage = false;  // the end packet: the message is already over
  };

  // One run of the pacer job: sends what is due and answers when the next tick is.
  std::optional<Clock::time_point> tick(Clock::time_point now);
  // Marks the side ended, closes the socket and tells the connection.
  void end();
  base::Error acceptLocked(const core::PcmPacketPtr& packet);
  Due takeDueLocked(Clock::time_point now);
  Clock::time_point nextTickLocked() const;
  void nextAudioLocked(Due& due);
  void startPlayingLocked();
  void endMessageLocked();

  ClientCore& client_;
  const base::ChannelPtr<base::Unit> chEnded_ = base::MakeChannel<base::Unit>();

  std::mutex mu_;
  Context ctx_;
  Ticker sendTicker_;
  Ticker keepaliveTicker_;
  bool ended_ = false;
  // Guarded by mu_ for RunBy; cancelled outside it, once ended_ keeps writers away.
  base::Pacer::Timer timer_;
};

}  // namespace bridge::jps
