#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/jps/jps_packet.h"
#include "bridge/jps/message_flow.h"

namespace bridge::jps {

namespace {

constexpr std::size_t kReceiveBufferLen = 2048;

// The receive side of one connection. The play-out of the current message is owned here:
// started on the first audio of a message, stopped when reading ends.
class ReadTask {
 public:
  ReadTask(ClientCore& client, Context& ctx, base::WaitGroup& jobs)
      : client_(client), ctx_(ctx), jobs_(jobs) {}

  void Run(const base::Reply<bool>& start) {
    // Room beyond a full packet, so that a longer datagram keeps its true length and is
    // rejected, instead of being cut to 808 bytes and taken for audio.
    std::vector<std::uint8_t> buffer(kReceiveBufferLen);
    client_.log.Println("Receiving from", ctx_.connection->LocalAddress());
    start->Send(true);
    base::Error readErr;
    for (;;) {
      auto received = ctx_.connection->Receive(
          buffer, std::chrono::steady_clock::now() + ctx_.timing.timeoutDuration);
      if (!received) {
        readErr = received.error();
        break;
      }
      onDatagram(std::span<const std::uint8_t>(buffer.data(), *received));
    }
    client_.log.Println("Closing connection:", readErr.message());
    disconnect(ctx_);
    if (playOut_) {
      playOut_->Stop();
    }
    jobs_.Done();
    ctx_.state.SetReadReady(false);
  }

 private:
  void onDatagram(std::span<const std::uint8_t> datagram) {
    ParsedPacket parsed = parseJpsPacket(ctx_, datagram);
    if (parsed.err) {
      record(FaultCode::kBadPacket, parsed.err.Wrap("Error on received packet: "));
      return;
    }
    const bool audio = parsed.packet != nullptr;
    if (!audio) {
      refusalReported_ = false;
    }
    {
      std::lock_guard lock(ctx_.messageMu);
      if (ctx_.state.IsReceiving()) {
        if (audio && ctx_.jitterBuffer.ContainsLastFrame()) {
          // The previous message is still being played out; its tail is not extended.
          refuse(FaultCode::kIncomingInProgress, "Previous message is still receiving");
          return;
        }
        push(parsed.packet);
        return;
      }
    }
    if (!audio) {
      return;
    }
    if (!ctx_.config.IsFullDuplex() && ctx_.state.IsSending()) {
      refuse(FaultCode::kOutgoingInProgress, "Ignored incoming message. Outgoing is sending");
      return;
    }
    startMessage();
    push(parsed.packet);
  }

  void startMessage() {
    if (rememberedCode_ != FaultCode::kNone) {
      ctx_.state.ClearLastErrorIfCode(rememberedCode_);
    }
    if (playOut_) {
      // The previous message has cleared the receiving flag; its end may still be on its way
      // to the link, and goes first.
      playOut_->Stop();
    }
    playOut_ = std::make_unique<PlayOut>(client_, ctx_);
    playOut_->Start();
    rememberedCode_ = FaultCode::kNone;
  }

  void push(const core::PcmPacketPtr& packet) {
    if (base::Error err = ctx_.jitterBuffer.PushPacket(packet)) {
      record(FaultCode::kReceiveBufferFailed, err.Wrap("Failed to handle PCM packet: "));
    }
  }

  // Reports only the first refused packet of a message; a datagram without audio re-arms it.
  void refuse(FaultCode code, const char* text) {
    if (!refusalReported_) {
      record(code, base::Error(text));
    }
    refusalReported_ = true;
  }

  void record(FaultCode code, const base::Error& err) {
    client_.logError(code, err);
    rememberedCode_ = code;
  }

  ClientCore& client_;
  Context& ctx_;
  base::WaitGroup& jobs_;
  bool refusalReported_ = false;
  FaultCode rememberedCode_ = FaultCode::kNone;
  std::unique_ptr<PlayOut> playOut_;
};

}  // namespace

void readLoop(ClientCore& client, Context& ctx, base::WaitGroup& jobs, base::Reply<bool> start) {
  ReadTask(client, ctx, jobs).Run(start);
}

}  // namespace bridge::jps
