#include <chrono>
#include <mutex>
#include <optional>

#include "bridge/jps/message_flow.h"

namespace bridge::jps {

void PlayOut::Start() {
  client_.log.Println("Incoming message started");
  {
    std::lock_guard lock(ctx_.messageMu);
    ctx_.state.SetReceiving(true);
  }
  // Play-out ticks of messages that started together would otherwise all fall due at once,
  // and the last link of the batch would wait for every other's work (an Opus encode each
  // when it goes to a channel): within one tick of the usual start, the ticks take a phase
  // that few other jobs share.
  due_ = client_.pacer.QuietTime(Clock::now() + ctx_.timing.receiveTick, ctx_.timing.receiveTick);
  timer_ = client_.pacer.Start(due_, [this](Clock::time_point now) { return tick(now); });
}

void PlayOut::Stop() {
  timer_.Cancel();
  if (!finished_) {
    finish();
  }
}

std::optional<PlayOut::Clock::time_point> PlayOut::tick(Clock::time_point now) {
  // Ticks keep their phase; ticks missed by a late run are dropped, not played in a burst.
  while (due_ <= now) {
    due_ += ctx_.timing.receiveTick;
  }
  if (!ctx_.isDequeueing) {
    const bool full = ctx_.jitterBuffer.IsFull();
    const bool last = ctx_.jitterBuffer.ContainsLastFrame();
    if (!full && !last) {
      waited_ += ctx_.timing.receiveTick;
      if (waited_ < ctx_.timing.timeoutDuration) {
        return due_;
      }
      if (!forwardingFailed_) {
        client_.log.Errorf("Receiving an incoming message is timed out [{}]",
                           CodeOf(FaultCode::kIncomingTimedOut));
      }
      finish();
      return std::nullopt;
    }
    client_.log.Printf("Dequeueing the buffered packets full {} / last {}", full, last);
    ctx_.isDequeueing = true;
    waited_ = {};
  }
  if (ctx_.jitterBuffer.IsStarving(Context::receiveAudio)) {
    client_.log.Errorf("Jitter buffer is starving - wait until refilled [{}]",
                       CodeOf(FaultCode::kReceiveStarving));
    ctx_.isDequeueing = false;
    return due_;
  }
  const core::PcmPacketPtr packet = ctx_.jitterBuffer.PopPacket(Context::receiveAudio);
  if (!packet) {
    finish();
    return std::nullopt;
  }
  if (!forwardingFailed_) {
    if (base::Error err = client_.reader->Read(packet)) {
      client_.log.Errorf("Failed to send incoming message: {} {}", err.message(),
                         CodeOf(FaultCode::kForwardFailed));
      forwardingFailed_ = true;
    }
  }
  return due_;
}

void PlayOut::finish() {
  finished_ = true;
  {
    std::lock_guard lock(ctx_.messageMu);
    ctx_.Reset();
    ctx_.state.SetReceiving(false);
  }
  client_.reader->Read(nullptr);
  client_.log.Println("Incoming message is over");
}

}  // namespace bridge::jps
