#include <chrono>
#include <optional>
#include <utility>

#include "base/select.h"
#include "bridge/jps/jps_packet.h"
#include "bridge/jps/message_flow.h"
#include "bridge/jps/ticker.h"

namespace bridge::jps {

namespace {

// The send side of one connection: idle, buffering (sending, not dequeueing) or playing
// (sending and dequeueing, one packet per send tick).
class WriteTask {
 public:
  WriteTask(ClientCore& client, Context& ctx)
      : client_(client),
        ctx_(ctx),
        sendTicker_(ctx.timing.timeoutDuration),
        keepaliveTicker_(ctx.timing.keepaliveDuration) {}

  void Run(const base::Reply<bool>& start, const base::ChannelPtr<base::Unit>& gone) {
    client_.log.Println("Sending to", ctx_.connection->RemoteAddress());
    start->Send(true);
    std::optional<base::Reply<bool>> disconnectReply;
    for (bool running = true; running;) {
      // A due tick goes first, so a steady stream of requests can never hold back the pace.
      const auto now = Ticker::Clock::now();
      if (sendTicker_.Take(now)) {
        if (base::Error err = sendBufferedPacket()) {
          client_.logError(FaultCode::kSendAudioFailed, err.Wrap("Failed sending audio: "));
          break;
        }
        continue;
      }
      if (keepaliveTicker_.Take(now)) {
        if (base::Error err = sendKeepalive()) {
          client_.logError(FaultCode::kKeepaliveFailed, err.Wrap("Failed sending keepalive: "));
          break;
        }
        continue;
      }
      base::Select(
          std::min(sendTicker_.Next(), keepaliveTicker_.Next()),
          base::RecvCase(client_.chWrite,
                         [&](std::optional<PacketWrite> request) {
                           if (request) {
                             request->chResult->Send(onPacket(request->pcmPacket));
                           }
                         }),
          base::RecvCase(client_.chDisconnect, [&](std::optional<base::Reply<bool>> reply) {
            disconnectReply = std::move(reply);
            running = false;
          }));
    }
    gone->Close();
    disconnect(ctx_);
    ctx_.jobs.Done();
    ctx_.state.SetWriteReady(false);
    if (disconnectReply && *disconnectReply) {
      (*disconnectReply)->Send(true);
    }
  }

 private:
  base::Error onPacket(const core::PcmPacketPtr& packet) {
    if (ctx_.jitterBuffer.ContainsLastFrame() || ctx_.endPending) {
      base::Error err("Previous message is still sending");
      client_.logError(FaultCode::kOutgoingInProgress, err);
      return err;
    }
    if (!ctx_.state.IsSending()) {
      if (!packet) {
        return {};
      }
      if (!ctx_.config.IsFullDuplex() && ctx_.state.IsReceiving()) {
        base::Error err("Ignored outgoing message. Incoming is receiving");
        client_.logError(FaultCode::kIncomingInProgress, err);
        return err;
      }
      client_.log.Println("Outgoing message started");
      sendTicker_.Reset(ctx_.timing.timeoutDuration);
      ctx_.state.SetSending(true);
    }
    if (!packet && ctx_.jitterBuffer.Size() == 0) {
      // Nothing left to mark: the end packet follows at the next send tick.
      ctx_.endPending = true;
    } else if (base::Error err = ctx_.jitterBuffer.PushPacket(packet)) {
      base::Error wrapped = err.Wrap("Failed to handle PCM packet: ");
      client_.logError(FaultCode::kSendBufferFailed, wrapped);
      return wrapped;
    }
    if (!ctx_.isDequeueing &&
        (ctx_.jitterBuffer.IsFull() || ctx_.jitterBuffer.ContainsLastFrame() || ctx_.endPending)) {
      startPlaying();
    }
    return {};
  }

  base::Error sendBufferedPacket() {
    if (!ctx_.state.IsSending()) {
      return {};
    }
    if (!ctx_.isDequeueing) {
      // Buffering for a whole time-out: neither full nor ended. Send what can be sent.
      client_.logError(FaultCode::kPacketFlowTimedOut, base::Error("Packet flow is timed out"));
      if (ctx_.jitterBuffer.Size() == 0) {
        ctx_.endPending = true;
      } else {
        ctx_.jitterBuffer.PushPacket(nullptr);
      }
      sendTicker_.Reset(ctx_.timing.packetDuration);
      ctx_.isDequeueing = true;
      return {};
    }
    if (ctx_.jitterBuffer.IsStarving(Context::packetAudio) &&
        !ctx_.jitterBuffer.ContainsLastFrame() && !ctx_.endPending) {
      client_.logError(FaultCode::kSendStarving,
                       base::Error("Jitter buffer is starving. Paused to refill"));
      ctx_.isDequeueing = false;
      sendTicker_.Reset(ctx_.timing.timeoutDuration);
      return {};
    }
    const core::PcmPacketPtr packet = ctx_.jitterBuffer.PopPacket(Context::packetAudio);
    const auto bytes = generateJpsPacket(ctx_, packet);
    base::Error err = ctx_.connection->Send(bytes);
    if (!packet || err) {
      client_.log.Println("Outgoing message is over");
      ctx_.Reset();
      sendTicker_.Reset(ctx_.timing.timeoutDuration);
      ctx_.state.SetSending(false);
    }
    return err;
  }

  base::Error sendKeepalive() {
    if (ctx_.state.IsSending()) {
      return {};
    }
    return ctx_.connection->Send(generateJpsPacket(ctx_, nullptr));
  }

  void startPlaying() {
    sendTicker_.Reset(ctx_.timing.packetDuration);
    client_.log.Println("Dequeueing the buffered packets");
    ctx_.state.SetSending(true);
    ctx_.isDequeueing = true;
  }

  ClientCore& client_;
  Context& ctx_;
  Ticker sendTicker_;
  Ticker keepaliveTicker_;
};

}  // namespace

void writeLoop(ClientCore& client, Context& ctx, base::Reply<bool> start,
               base::ChannelPtr<base::Unit> gone) {
  WriteTask(client, ctx).Run(start, gone);
}

void disconnect(Context& ctx) {
  if (ctx.connection) {
    ctx.connection->Close();
  }
}

}  // namespace bridge::jps
