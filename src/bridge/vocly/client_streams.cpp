/*
 * Outgoing: startStream queues start_stream and buffers the writer. When the id arrives,
 * handleStreamStart sends the buffered first packet and answers the writer; sendPcmPacket numbers
 * each later packet, and stopStream ends the stream. Incoming: on_stream_start opens a decoder,
 * and each audio frame is decoded into ctx.delivery for the I/O task to hand on after the lock. A
 * stop leaves a final delivery that carries the trace. When a delivery fails, its stream id goes
 * into failedStream_, and every later delivery of that stream is dropped.
 */
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/vocly/audio_packet.h"
#include "bridge/vocly/client.h"

// The outgoing and incoming streams of the Channel API client: start with the stream guard,
// Opus encoding and framing, stop; opening, decoding and closing incoming streams.
namespace bridge::vocly {

// Only a failure to queue start_stream disconnects; guard and encoder refusals just fail this
// write.
base::Error Client::startStream(ClientContext& ctx, PacketWrite request) {
  auto [err, code] = ctx.startStream(std::move(request), timing_.streamStartTimeout);
  if (err) {
    logError(code, err);
    if (code == FaultCode::kStreamStartFailed)
      disconnect(ctx);
    return err;
  }
  log_.Println("Outgoing message started");
  state_.isSending = true;
  return {};
}

void Client::handleStreamStart(ClientContext& ctx, const ResponseJson& response) {
  const std::int64_t id = getStreamId(response);
  base::Error err = getError(response);
  // An answer without error text still fails when it is unsuccessful or its id is not positive.
  if (!err && (!response.success || id <= 0))
    err = base::Error("No stream ID provided");
  if (err) {
    logError(FaultCode::kStreamStartFailed, err);
    state_.isSending = false;
    ctx.FlushBufferedRequest(err);
    // "channel is not ready" reconnects only once the connection is older than
    // channelNotReadyReconnectAfter; before that, only this write fails.
    if (response.error == "channel is not ready" &&
        ClientContext::Clock::now() - ctx.connectionStarted >
            timing_.channelNotReadyReconnectAfter) {
      disconnect(ctx);
    }
    return;
  }
  ctx.sendStreamId = id;
  // Packet numbers restart for each stream; the first packet gets 1 because sendPcmPacket
  // increments the counter before framing.
  ctx.packetNum = 0;
  const core::PcmPacketPtr first = ctx.requestBuffered->pcmPacket;
  base::Error sent = sendPcmPacket(ctx, *first);
  if (audiotracer_)
    audiotracer_->AddPacket(id, *first);
  // The writer's answer is the result of sending its own first packet.
  ctx.FlushBufferedRequest(sent);
}

base::Error Client::sendPcmPacket(ClientContext& ctx, const core::PcmPacket& packet) {
  auto encoded = ctx.encoder->Encode(packet.GetData());
  if (!encoded) {
    base::Error err = encoded.error().Wrap("Unable to encode: ");
    logError(FaultCode::kEncoderFailed, err);
    return err;
  }
  // The counter rises only after a successful encode, so a frame that fails to encode uses no
  // number and does not disconnect.
  ctx.packetNum += 1;
  const auto message =
      buildAudioPacket(static_cast<std::uint32_t>(ctx.sendStreamId), ctx.packetNum, *encoded);
  if (base::Error err =
          ctx.ws->Queue(WsMessage{true, std::string(message.begin(), message.end())})) {
    logError(FaultCode::kSendAudioFailed, err.Wrap("Failed to send PCM packet: "));
    disconnect(ctx);
    return err;
  }
  return {};
}

base::Error Client::stopStream(ClientContext& ctx) {
  log_.Printf("Outgoing message {} is over", ctx.sendStreamId);
  // isSending is cleared before stop_stream is queued, so the message ends locally even when the
  // stop cannot be written.
  state_.isSending = false;
  base::Error err = ctx.stopStream();
  if (err) {
    logError(FaultCode::kStreamStopFailed, err.Wrap("error on stop stream request: "));
    disconnect(ctx);
  }
  return err;
}

void Client::openIncomingStream(ClientContext& ctx, const ResponseJson& event) {
  // A message still in progress is replaced; its trace will never be complete.
  if (audiotracer_ && state_.isReceiving)
    audiotracer_->ClearPackets(ctx.receiveStreamId);
  ctx.audioFmt = parseOpusStreamFormat(event);
  ctx.receiveStreamId = event.stream_id;
  ctx.receivedPackets = 0;
  // The previous stream's decoder is dropped before the new format is checked, so a failed open
  // leaves no decoder behind.
  ctx.decoder.reset();
  if (!ctx.audioFmt) {
    // Without a format the message cannot be decoded; it is not received, the connection stays.
    logError(FaultCode::kDecoderFailed,
             base::Error("Unable to create opus decoder: no usable stream format in "
                         "on_stream_start"));
    return;
  }
  auto decoder = OpusStreamDecoder::Create(ctx.audioFmt->sampleRate, ctx.audioFmt->channelsNum);
  if (!decoder) {
    logError(FaultCode::kDecoderFailed, decoder.error().Wrap("Unable to create opus decoder: "));
    return;
  }
  ctx.decoder = std::move(*decoder);
  log_.Printf("Incoming message {} started", event.stream_id);
  state_.isReceiving = true;
}

core::PcmPacketPtr Client::decodePcmPacket(ClientContext& ctx, const std::string& bytes,
                                           std::uint32_t& streamId, std::uint32_t& packetId) {
  // Zeroed first, so the caller sees defined ids even when the frame cannot be split.
  streamId = 0;
  packetId = 0;
  const auto view = splitAudioPacket(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!view)
    return nullptr;
  streamId = view->streamId;
  packetId = view->packetId;
  if (!ctx.decoder || !ctx.audioFmt) {
    logError(FaultCode::kDecoderFailed, base::Error("Decoder not initilized"));
    return nullptr;
  }
  auto pcm = ctx.decoder->Decode(view->opus, decodeBufferValues(*ctx.audioFmt));
  if (!pcm) {
    logError(FaultCode::kDecoderFailed, pcm.error().Wrap("Unable to decode the packet: "));
    return nullptr;
  }
  return core::NewPcmPacket(std::move(*pcm), static_cast<int>(ctx.audioFmt->channelsNum),
                            static_cast<int>(ctx.audioFmt->sampleRate));
}

void Client::handleIncomingAudio(ClientContext& ctx, const std::string& bytes) {
  std::uint32_t streamId = 0;
  std::uint32_t packetId = 0;
  core::PcmPacketPtr packet = decodePcmPacket(ctx, bytes, streamId, packetId);
  if (!packet)
    return;
  // Frames of any stream other than the open one are dropped, for example leftovers of a message
  // replaced by a newer on_stream_start.
  if (static_cast<std::int64_t>(streamId) != ctx.receiveStreamId) {
    log_.Printf("Ignore packet {} from message {}: active message is {}", packetId, streamId,
                ctx.receiveStreamId);
    return;
  }
  if (audiotracer_)
    audiotracer_->AddPacket(ctx.receiveStreamId, *packet);
  ctx.receivedPackets += 1;
  ctx.delivery = IncomingDelivery{ctx.receiveStreamId, std::move(packet), std::nullopt};
}

void Client::deliverFromTask(const IncomingDelivery& delivery) {
  // Before the message's end reaches the link: whoever sees the end finds its trace file.
  if (delivery.trace && audiotracer_)
    static_cast<void>(audiotracer_->WriteWav(*delivery.trace, delivery.streamId, "Incoming"));
  // Once a packet of this stream has failed to reach the link, everything else of that stream is
  // dropped here.
  if (failedStream_ == delivery.streamId)
    return;
  // With no reader, the delivery counts as succeeded.
  noteDelivered(delivery, reader_ ? reader_->Read(delivery.packet) : base::Error{});
}

void Client::writeTrace(std::optional<ClientContext::PendingTrace> trace) {
  // A trace that could not be written is not kept in memory.
  if (trace && audiotracer_)
    static_cast<void>(audiotracer_->WriteWav(trace->packets, trace->streamId, "Outgoing"));
}

// Tries to pass the delivery on without blocking. false means the reader could not take it now and
// nothing was recorded; true means it was passed on or dropped.
bool Client::deliverAtOnce(const IncomingDelivery& delivery) {
  if (failedStream_ == delivery.streamId)
    return true;
  const std::optional<base::Error> answer =
      reader_ ? reader_->ReadWithoutWaiting(delivery.packet) : base::Error{};
  if (!answer)
    return false;
  noteDelivered(delivery, *answer);
  return true;
}

void Client::noteDelivered(const IncomingDelivery& delivery, const base::Error& err) {
  // The result of passing on the end of a message is not examined.
  if (!err || !delivery.packet)
    return;
  log_.Errorf("Failed to deliver the received packet to other connectors: {} {}", err.message(),
              CodeOf(FaultCode::kForwardFailed));
  // The rest of that message is dropped, its end included, also what already waits.
  failedStream_ = delivery.streamId;
  // The lock is taken only after the reader call. conn_ may already be gone if the connection
  // ended in the meantime.
  std::lock_guard lock(connMu_);
  if (conn_)
    onDeliveryFailed(*conn_, delivery.streamId);
}

void Client::onDeliveryFailed(ClientContext& ctx, std::int64_t streamId) {
  // Receiving stops only if the failed stream is still the open one; a newer stream is left alone.
  if (!state_.isReceiving || ctx.receiveStreamId != streamId)
    return;
  state_.isReceiving = false;
  if (audiotracer_)
    audiotracer_->ClearPackets(streamId);
}

void Client::closeIncomingStream(ClientContext& ctx) {
  // An empty message passes nothing on, not even its end.
  if (ctx.receivedPackets == 0) {
    log_.Printf("Incoming message {} is empty", ctx.receiveStreamId);
  } else {
    log_.Printf("Incoming message {} is over", ctx.receiveStreamId);
    ctx.delivery = IncomingDelivery{ctx.receiveStreamId, nullptr, std::nullopt};
    if (audiotracer_) {
      log_.Printf("Audio tracing message {}", ctx.receiveStreamId);
      ctx.delivery->trace = audiotracer_->TakePackets(ctx.receiveStreamId);
    }
  }
  // Clearing after TakePackets drops whatever is left of this stream's trace, including that of an
  // empty message.
  if (audiotracer_)
    audiotracer_->ClearPackets(ctx.receiveStreamId);
  state_.isReceiving = false;
  ctx.decoder.reset();
  ctx.receiveStreamId = 0;
  ctx.receivedPackets = 0;
}

}  // namespace bridge::vocly
