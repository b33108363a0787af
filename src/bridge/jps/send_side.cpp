/*
 * Takes the link's packets for the outgoing message under mu_, moving the send side from idle to
 * buffering to playing. acceptLocked checks and buffers each packet, startPlayingLocked switches
 * the send ticker to the packet pace, and endMessageLocked returns everything to idle. Write wakes
 * the pacer job early whenever accepting a packet has moved the next send tick forward.
 */
#include "bridge/jps/send_side.h"

#include <utility>

namespace bridge::jps {

SendSide::SendSide(ClientCore& client, std::shared_ptr<UdpSocket> connection)
    : client_(client),
      ctx_(client.config, client.timing, client.state, client.log, std::move(connection)),
      sendTicker_(client.timing.timeoutDuration),
      keepaliveTicker_(client.timing.keepaliveDuration) {}

std::optional<base::Error> SendSide::Write(const core::PcmPacketPtr& packet) {
  std::lock_guard lock(mu_);
  if (ended_) {
    return std::nullopt;
  }
  // acceptLocked may Reset the ticker to a shorter period, for example from 20000 ms to 100 ms
  // when playing starts. The timer would otherwise sleep until the old tick.
  const Clock::time_point tickBefore = sendTicker_.Next();
  base::Error answer = acceptLocked(packet);
  if (sendTicker_.Next() < tickBefore) {
    // The job may be due only at the old tick.
    timer_.RunBy(nextTickLocked());
  }
  return answer;
}

base::Error SendSide::acceptLocked(const core::PcmPacketPtr& packet) {
  // Until the ending of the previous message has been sent, any new packet, null included, is
  // refused.
  if (ctx_.jitterBuffer.ContainsLastFrame() || ctx_.endPending) {
    base::Error err("Previous message is still sending");
    client_.logError(FaultCode::kOutgoingInProgress, err);
    return err;
  }
  // A null packet while idle ends nothing and is accepted silently.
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
  // PushPacket would append no marker to an empty buffer, so the end is kept in endPending
  // instead.
  if (!packet && ctx_.jitterBuffer.Size() == 0) {
    // Nothing left to mark: the end packet follows at the next send tick.
    ctx_.endPending = true;
  } else if (base::Error err = ctx_.jitterBuffer.PushPacket(packet)) {
    base::Error wrapped = err.Wrap("Failed to handle PCM packet: ");
    client_.logError(FaultCode::kSendBufferFailed, wrapped);
    return wrapped;
  }
  // Playing starts once the buffer is full or the message has ended, so a short message is sent
  // whole.
  if (!ctx_.isDequeueing &&
      (ctx_.jitterBuffer.IsFull() || ctx_.jitterBuffer.ContainsLastFrame() || ctx_.endPending)) {
    startPlayingLocked();
  }
  return {};
}

void SendSide::startPlayingLocked() {
  sendTicker_.Reset(ctx_.timing.packetDuration);
  client_.log.Println("Dequeueing the buffered packets");
  ctx_.state.SetSending(true);
  ctx_.isDequeueing = true;
}

void SendSide::endMessageLocked() {
  client_.log.Println("Outgoing message is over");
  ctx_.Reset();
  sendTicker_.Reset(ctx_.timing.timeoutDuration);
  ctx_.state.SetSending(false);
}

}  // namespace bridge::jps
