#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/reply.h"
#include "base/wait_group.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/client_core.h"
#include "bridge/jps/context.h"
#include "bridge/jps/ticker.h"
#include "bridge/jps/udp_socket.h"

namespace bridge::jps {

// The send side of one connection: idle, buffering (sending, not dequeueing) or playing
// (sending and dequeueing, one packet per send tick). The link's threads queue audio with
// Write on their own thread; the write task (Run) only keeps the pace and the keep-alives.
// One mutex guards the buffer, the counter, the flags and the tickers, and is never held
// across a send, a hand-over or a wait, so a writer never waits for the network.
class SendSide {
 public:
  SendSide(ClientCore& client, std::shared_ptr<UdpSocket> connection, base::WaitGroup& jobs);

  SendSide(const SendSide&) = delete;
  SendSide& operator=(const SendSide&) = delete;

  // Takes one packet of the link's message (null ends the message) and answers whether it was
  // accepted. Nullopt once the write task has ended: the connection is gone.
  std::optional<base::Error> Write(const core::PcmPacketPtr& packet);

  // The write task: sends true on start, then sends the buffered audio at a steady pace and
  // keep-alives while idle. Ends on a send error or a disconnect request, which it answers
  // after it has closed the socket; every later Write gives nullopt.
  void Run(const base::Reply<bool>& start);

 private:
  using Clock = Ticker::Clock;

  // What a due tick sends once the lock is released; empty bytes when nothing is to be sent.
  struct Due {
    enum class Kind { kNone, kAudio, kKeepalive } kind = Kind::kNone;
    std::vector<std::uint8_t> bytes;
    bool endsMessage = false;  // the end packet: the message is already over
  };

  base::Error acceptLocked(const core::PcmPacketPtr& packet);
  Due takeDueLocked(Clock::time_point now);
  void nextAudioLocked(Due& due);
  void startPlayingLocked();
  void endMessageLocked();

  ClientCore& client_;
  // A wake-up for the write task when a write brings its next send tick forward; one pending
  // wake-up is enough, so a full channel is left as it is.
  const base::ChannelPtr<base::Unit> chWake_ = base::MakeChannel<base::Unit>(1);

  std::mutex mu_;
  Context ctx_;
  Ticker sendTicker_;
  Ticker keepaliveTicker_;
  bool ended_ = false;
};

}  // namespace bridge::jps
