#include <algorithm>
#include <optional>
#include <utility>

#include "base/select.h"
#include "bridge/jps/jps_packet.h"
#include "bridge/jps/message_flow.h"
#include "bridge/jps/send_side.h"

namespace bridge::jps {

void SendSide::Run(const base::Reply<bool>& start) {
  client_.log.Println("Sending to", ctx_.connection->RemoteAddress());
  start->Send(true);
  std::optional<base::Reply<bool>> disconnectReply;
  for (bool running = true; running;) {
    Due due;
    Clock::time_point wakeAt;
    {
      std::lock_guard lock(mu_);
      due = takeDueLocked(Clock::now());
      wakeAt = std::min(sendTicker_.Next(), keepaliveTicker_.Next());
    }
    if (due.kind != Due::Kind::kNone) {
      if (due.bytes.empty()) {
        continue;
      }
      if (base::Error err = ctx_.connection->Send(due.bytes)) {
        if (due.kind == Due::Kind::kKeepalive) {
          client_.logError(FaultCode::kKeepaliveFailed, err.Wrap("Failed sending keepalive: "));
          break;
        }
        if (!due.endsMessage) {
          std::lock_guard lock(mu_);
          endMessageLocked();
        }
        client_.logError(FaultCode::kSendAudioFailed, err.Wrap("Failed sending audio: "));
        break;
      }
      continue;
    }
    base::Select(wakeAt, base::RecvCase(chWake_),
                 base::RecvCase(client_.chDisconnect, [&](std::optional<base::Reply<bool>> reply) {
                   disconnectReply = std::move(reply);
                   running = false;
                 }));
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  disconnect(ctx_);
  ctx_.jobs.Done();
  ctx_.state.SetWriteReady(false);
  if (disconnectReply && *disconnectReply) {
    (*disconnectReply)->Send(true);
  }
}

SendSide::Due SendSide::takeDueLocked(Clock::time_point now) {
  // A due send tick goes first, so that writes can never hold back the pace.
  Due due;
  if (sendTicker_.Take(now)) {
    due.kind = Due::Kind::kAudio;
    if (ctx_.state.IsSending()) {
      nextAudioLocked(due);
    }
  } else if (keepaliveTicker_.Take(now)) {
    due.kind = Due::Kind::kKeepalive;
    if (!ctx_.state.IsSending()) {
      due.bytes = generateJpsPacket(ctx_, nullptr);
    }
  }
  return due;
}

void SendSide::nextAudioLocked(Due& due) {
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
    return;
  }
  if (ctx_.jitterBuffer.IsStarving(Context::packetAudio) &&
      !ctx_.jitterBuffer.ContainsLastFrame() && !ctx_.endPending) {
    client_.logError(FaultCode::kSendStarving,
                     base::Error("Jitter buffer is starving. Paused to refill"));
    ctx_.isDequeueing = false;
    sendTicker_.Reset(ctx_.timing.timeoutDuration);
    return;
  }
  const core::PcmPacketPtr packet = ctx_.jitterBuffer.PopPacket(Context::packetAudio);
  due.bytes = generateJpsPacket(ctx_, packet);
  if (!packet) {
    // Ended before the end packet leaves: a next message may be queued meanwhile, and its
    // audio goes out only at later ticks of this task.
    due.endsMessage = true;
    endMessageLocked();
  }
}

void disconnect(Context& ctx) {
  if (ctx.connection) {
    ctx.connection->Close();
  }
}

}  // namespace bridge::jps
