#include <algorithm>
#include <optional>
#include <utility>

#include "bridge/jps/jps_packet.h"
#include "bridge/jps/message_flow.h"
#include "bridge/jps/send_side.h"

namespace bridge::jps {

void SendSide::Start() {
  client_.log.Println("Sending to", ctx_.connection->RemoteAddress());
  std::lock_guard lock(mu_);
  timer_ =
      client_.pacer.Start(nextTickLocked(), [this](Clock::time_point now) { return tick(now); });
}

void SendSide::Stop() {
  bool endedBefore = false;
  {
    std::lock_guard lock(mu_);
    endedBefore = std::exchange(ended_, true);
  }
  // Also waits for a tick that is ending the side on its own.
  timer_.Cancel();
  if (!endedBefore) {
    end();
  }
}

std::optional<SendSide::Clock::time_point> SendSide::tick(Clock::time_point now) {
  for (;;) {
    Due due;
    {
      std::lock_guard lock(mu_);
      if (ended_) {
        return std::nullopt;
      }
      due = takeDueLocked(now);
      if (due.kind == Due::Kind::kNone) {
        return nextTickLocked();
      }
    }
    if (due.bytes.empty()) {
      continue;
    }
    if (base::Error err = ctx_.connection->Send(due.bytes)) {
      {
        std::lock_guard lock(mu_);
        if (due.kind == Due::Kind::kAudio && !due.endsMessage) {
          endMessageLocked();
        }
        ended_ = true;
      }
      if (due.kind == Due::Kind::kKeepalive) {
        client_.logError(FaultCode::kKeepaliveFailed, err.Wrap("Failed sending keepalive: "));
      } else {
        client_.logError(FaultCode::kSendAudioFailed, err.Wrap("Failed sending audio: "));
      }
      end();
      return std::nullopt;
    }
  }
}

void SendSide::end() {
  disconnect(ctx_);
  ctx_.state.SetWriteReady(false);
  chEnded_->Close();
}

SendSide::Clock::time_point SendSide::nextTickLocked() const {
  return std::min(sendTicker_.Next(), keepaliveTicker_.Next());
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
