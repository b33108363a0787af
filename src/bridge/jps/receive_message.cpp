#include <chrono>
#include <mutex>
#include <optional>

#include "base/select.h"
#include "bridge/jps/message_flow.h"
#include "bridge/jps/ticker.h"

namespace bridge::jps {

void receiveMessage(ClientCore& client, Context& ctx, base::Reply<bool> start,
                    base::ChannelPtr<base::Unit> stop) {
  Ticker ticker(ctx.timing.receiveTick);
  client.log.Println("Incoming message started");
  start->Send(true);
  std::chrono::steady_clock::duration waited{};
  bool forwardingFailed = false;
  for (;;) {
    if (base::Select(ticker.Next(), base::RecvCase(stop)) == 0) {
      break;
    }
    ticker.Take(Ticker::Clock::now());
    if (!ctx.isDequeueing) {
      const bool full = ctx.jitterBuffer.IsFull();
      const bool last = ctx.jitterBuffer.ContainsLastFrame();
      if (!full && !last) {
        waited += ctx.timing.receiveTick;
        if (waited < ctx.timing.timeoutDuration) {
          continue;
        }
        if (!forwardingFailed) {
          client.log.Errorf("Receiving an incoming message is timed out [{}]",
                            CodeOf(FaultCode::kIncomingTimedOut));
        }
        break;
      }
      client.log.Printf("Dequeueing the buffered packets full {} / last {}", full, last);
      ctx.isDequeueing = true;
      waited = {};
    }
    if (ctx.jitterBuffer.IsStarving(Context::receiveAudio)) {
      client.log.Errorf("Jitter buffer is starving - wait until refilled [{}]",
                        CodeOf(FaultCode::kReceiveStarving));
      ctx.isDequeueing = false;
      continue;
    }
    const core::PcmPacketPtr packet = ctx.jitterBuffer.PopPacket(Context::receiveAudio);
    if (!packet) {
      break;
    }
    if (forwardingFailed) {
      continue;
    }
    if (base::Error err = client.reader->Read(packet)) {
      client.log.Errorf("Failed to send incoming message: {} {}", err.message(),
                        CodeOf(FaultCode::kForwardFailed));
      forwardingFailed = true;
    }
  }
  {
    std::lock_guard lock(ctx.messageMu);
    ctx.Reset();
    ctx.state.SetReceiving(false);
  }
  client.reader->Read(nullptr);
  ctx.jobs.Done();
  client.log.Println("Incoming message is over");
}

}  // namespace bridge::jps
