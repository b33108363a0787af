#pragma once

#include <optional>

#include "base/pacer.h"
#include "base/reply.h"
#include "base/wait_group.h"
#include "bridge/jps/client_core.h"
#include "bridge/jps/context.h"

// The tasks that move audio while a JPS connection is up.
namespace bridge::jps {

// The send side is SendSide (send_side.h): the link's audio is buffered on the writers' own
// threads, and a pacer job sends it to the gateway as 100 ms packets at a steady pace.

// Reads datagrams from the gateway, decides whether they start, continue or end an incoming
// message, buffers their audio and starts one play-out per message. Ends on any read error,
// the read deadline included, and then closes the socket; calls jobs.Done() last.
void readLoop(ClientCore& client, Context& ctx, base::WaitGroup& jobs, base::Reply<bool> start);

// Plays one incoming message out of the receive buffer to the link in 20 ms packets, one per
// tick of the shared pacer, and ends it with a null packet. Ends when the message is over,
// times out, or Stop is called.
class PlayOut {
 public:
  using Clock = base::Pacer::Clock;

  PlayOut(ClientCore& client, Context& ctx) : client_(client), ctx_(ctx) {}
  ~PlayOut() { Stop(); }

  PlayOut(const PlayOut&) = delete;
  PlayOut& operator=(const PlayOut&) = delete;

  // Starts the ticks; the connector is receiving from here on.
  void Start();
  // Ends the message now unless it has ended: waits for a tick in progress, then ends it on
  // the caller's thread. Also how the next message waits for the end of this one.
  void Stop();

 private:
  std::optional<Clock::time_point> tick(Clock::time_point now);
  // Clears the receiving state and sends the link the end of the message.
  void finish();

  ClientCore& client_;
  Context& ctx_;
  Clock::time_point due_;
  Clock::duration waited_{};
  bool forwardingFailed_ = false;
  // Set by the last tick, read after the timer is cancelled, which orders the two.
  bool finished_ = false;
  base::Pacer::Timer timer_;
};

// Wakes every task blocked on the connection's socket and disables it; the socket is released
// when its last owner lets go. Closing it twice is harmless.
void disconnect(Context& ctx);

}  // namespace bridge::jps
