/*
 * Carries out the context's side of the Channel API commands. Each command takes a sequence number
 * from the registry and is queued on the WebSocket connection; only a successful queue records it,
 * so its response can be matched later. Logon and stream start also arm the connection's single
 * timer. Stream start first enforces the guard pause since the last start and builds the Opus
 * encoder. It then buffers the writer's request until the stream id arrives, when
 * FlushBufferedRequest answers it.
 */
#include "bridge/vocly/client_context.h"

#include "bridge/vocly/commands.h"

namespace bridge::vocly {

ClientContext::ClientContext(std::shared_ptr<WebSocketConnection> connection, std::int64_t guardMs)
    : ws(std::move(connection)),
      // The first start on a connection is never held back by the guard.
      lastStreamStartTs(nowUnixMs() - guardMs),
      streamGuardTimeoutMs(guardMs) {}

// Wall-clock milliseconds since the Unix epoch, used for the stream guard; the time-out timer uses
// the steady clock instead.
std::int64_t ClientContext::nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error ClientContext::sendLogon(const config::VoclyConfig& settings,
                                     const std::string& version, bool checkMode,
                                     std::chrono::milliseconds timeout) {
  const std::int64_t seq = commands.Next();
  if (base::Error err = ws->Queue(WsMessage{false, LogonJson(seq, settings, version, checkMode)}))
    return err;
  commands.Record(seq, "logon");
  armTimer(TimerPhase::kLogon, timeout);
  return {};
}

std::pair<base::Error, FaultCode> ClientContext::startStream(PacketWrite request,
                                                             std::chrono::milliseconds timeout) {
  const core::PcmPacket& packet = *request.pcmPacket;
  const std::int64_t now = nowUnixMs();
  // Example: with a guard of 1000 ms, a last start at 5000 and now at 5600, since is 600, so the
  // start is refused with kStreamGuard.
  const std::int64_t since = now - lastStreamStartTs;
  if (since < streamGuardTimeoutMs) {
    return {base::Errorf("need a pause before starting the new stream: last transmission at {}, "
                         "stream guard delay is {}ms (currently {}ms since last)",
                         lastStreamStartTs, streamGuardTimeoutMs, since),
            FaultCode::kStreamGuard};
  }

  // The encoder is built before start_stream is written, so an encoder failure sends nothing and
  // leaves the guard timestamp as it was.
  auto created = OpusStreamEncoder::Create(packet.GetSampleRate(), packet.GetChannelsNum());
  if (!created) {
    return {
        base::Errorf("unable to create opus encoder: {} sampleRate {} channels {}",
                     created.error().message(), packet.GetSampleRate(), packet.GetChannelsNum()),
        FaultCode::kEncoderFailed};
  }

  const std::int64_t seq = commands.Next();
  const auto format = outgoingStreamFormat(packet.GetData().size(), packet.GetSampleRate(),
                                           packet.GetChannelsNum());
  if (base::Error err = ws->Queue(WsMessage{false, StartStreamJson(seq, format)})) {
    return {err.Wrap("failed to start stream: "), FaultCode::kStreamStartFailed};
  }
  commands.Record(seq, "start_stream");
  // Only a start that was actually queued moves the guard timestamp, so refused or failed starts
  // do not delay the next attempt.
  lastStreamStartTs = now;
  recoverSending = request.force;
  requestBuffered = std::move(request);
  encoder = std::move(*created);
  // Zero marks the outgoing stream as still waiting for its id; the stream-start branch of the
  // time-out handling tests for it.
  sendStreamId = 0;
  armTimer(TimerPhase::kStreamStart, timeout);
  return {base::Error{}, FaultCode::kNone};
}

base::Error ClientContext::stopStream() {
  recoverSending = false;
  const std::int64_t seq = commands.Next();
  if (base::Error err = ws->Queue(WsMessage{false, StopStreamJson(seq, sendStreamId)}))
    return err;
  commands.Record(seq, "stop_stream");
  return {};
}

void ClientContext::FlushBufferedRequest(base::Error result) {
  if (!requestBuffered)
    return;
  requestBuffered->chResult->Send(std::move(result));
  requestBuffered.reset();
}

}  // namespace bridge::vocly
