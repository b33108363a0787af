#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/reply.h"
#include "bridge/audiotracer/audio_tracer.h"
#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "bridge/vocly/client_context.h"
#include "bridge/vocly/client_state.h"
#include "bridge/vocly/packet_write.h"
#include "bridge/vocly/response.h"
#include "bridge/vocly/timing.h"
#include "bridge/vocly/websocket.h"
#include "log/logs.h"

namespace bridge::vocly {

inline constexpr const char* kConnectorType = "vocly-channel-api";

// The "vocly-channel-api" connector: one WebSocket connection to one channel of the Channel
// API, half-duplex. Tasks: the connect loop for the connector's life, which runs the client loop
// of each connection, the I/O task that all connections share and, once needed, a delivery task
// per connection. The I/O task handles and decodes each received message; the delivery task passes
// received audio to the link, or the I/O task itself where no connector of the link ever waits;
// writers encode and queue their packets on their own thread; the client loop keeps the time-outs
// and answers stop and state requests. All of them share the connection state under one lock that
// is never held across a hand-over or a wait.
class Client final : public core::RadioClient {
 public:
  Client(core::BridgeService& service, const config::ConnectorConfig& config,
         std::shared_ptr<core::PacketReader> reader, const std::string& linkName, bool checkMode,
         Timing timing, Dialer dial);
  // Stops the connector if nobody did.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string GetDisplayName() override { return displayName_; }
  std::string GetID() override { return id_; }
  std::string GetType() override { return kConnectorType; }
  bool IsFullDuplex() override { return false; }
  bool IsReady() override { return StatusSnapshot().IsReady(); }
  core::ClientStatus StatusSnapshot() override;
  // Ends the connector for good and returns once its tasks have ended. With a reason, the last
  // error stays visible in the status.
  void Stop(base::Error reason) override;
  base::Error WritePacket(core::PcmPacketPtr packet, bool force) override;

  // A copy of the connection state.
  ClientState GetState();
  const audiotracer::AudioTracer* Tracer() const { return audiotracer_.get(); }

 private:
  friend std::shared_ptr<core::RadioClient> NewClientWithTiming(core::BridgeService&,
                                                                config::ConnectorConfig&,
                                                                std::shared_ptr<core::PacketReader>,
                                                                const std::string&, bool, Timing,
                                                                Dialer);

  void start();

  // connect_loop.cpp
  void connectLoop(base::Reply<base::Unit> started);
  // Runs one connection until it has ended and its received audio has reached the link.
  void runConnection(const std::shared_ptr<WebSocketConnection>& ws);
  // On the I/O task once reading has ended: logs the end, lets the deliveries drain and ends
  // the client loop.
  void endConnection(WebSocketConnection& ws, DeliveryQueue& deliveries,
                     const base::Error& readError);

  // client_loop.cpp
  // Makes the connection's state and queues the logon.
  void startClient(std::shared_ptr<WebSocketConnection> ws);
  void clientLoop();
  // Answers a write still waiting for its stream id and drops the connection's state.
  void dropConnection();
  ClientState copyState();
  void channelAuthorize(ClientContext& ctx);
  void handleMessage(ClientContext& ctx, const std::string& bytes);
  // Runs handleMessage under the lock; what it received for the link, if anything.
  std::optional<IncomingDelivery> receive(const std::string& bytes);
  void handleLogon(ClientContext& ctx, const ResponseJson& response);
  void handleEvent(ClientContext& ctx, const ResponseJson& event);
  void handleTimeout(ClientContext& ctx);
  // Under the lock. A stream start leaves the request buffered and sets awaitStart: the writer
  // then waits, without the lock, for the answer that the stream id or a failure brings.
  base::Error handleWrite(PacketWrite request, bool& awaitStart);
  void onKicked();
  // Signed in elsewhere, the connector is stopping itself: a write is answered "Client is not
  // running" without recording an error, so 3009 stays the reason it stopped.
  bool kicked() const { return state_.authState == authSignedInElsewhere; }
  // Wakes the client loop if the timer was armed under the lock just released.
  void wakeIfTimerMoved(bool moved);

  // client_streams.cpp
  base::Error startStream(ClientContext& ctx, PacketWrite request);
  void handleStreamStart(ClientContext& ctx, const ResponseJson& response);
  base::Error sendPcmPacket(ClientContext& ctx, const core::PcmPacket& packet);
  base::Error stopStream(ClientContext& ctx);
  void openIncomingStream(ClientContext& ctx, const ResponseJson& event);
  core::PcmPacketPtr decodePcmPacket(ClientContext& ctx, const std::string& bytes,
                                     std::uint32_t& streamId, std::uint32_t& packetId);
  void handleIncomingAudio(ClientContext& ctx, const std::string& bytes);
  void closeIncomingStream(ClientContext& ctx);
  // On the connection's delivery task: passes one delivery to the link. Takes the lock only to
  // note a failed delivery.
  void deliverFromTask(const IncomingDelivery& delivery);
  // On the I/O task while the delivery task is idle: passes the delivery on at once if every
  // connector of the link writes without waiting; false if it must go to the delivery task.
  bool deliverAtOnce(const IncomingDelivery& delivery);
  void noteDelivered(const IncomingDelivery& delivery, const base::Error& err);
  // Writes the trace file that a call under the lock left, after the lock is released.
  void writeTrace(std::optional<ClientContext::PendingTrace> trace);
  void onDeliveryFailed(ClientContext& ctx, std::int64_t streamId);

  void logError(FaultCode code, base::Error err);
  void logSuccess();
  static void disconnect(ClientContext& ctx) { ctx.ws->Close(); }

  logging::Logger log_;
  std::shared_ptr<core::PacketReader> reader_;
  config::VoclyConfig config_;
  std::unique_ptr<audiotracer::AudioTracer> audiotracer_;
  std::optional<ClientState> stoppedState_;
  // One pending wake-up for the client loop after another task armed the timer.
  base::ChannelPtr<base::Unit> chTimerWake_ = base::MakeChannel<base::Unit>(1);
  base::ChannelPtr<base::Reply<base::Unit>> chConnectStop_ =
      base::MakeChannel<base::Reply<base::Unit>>();
  base::ChannelPtr<base::Reply<base::Unit>> chDisconnect_ =
      base::MakeChannel<base::Reply<base::Unit>>();
  // The end of the connection, sent by the I/O task that all connections share: buffered, so
  // that it never waits for this client loop.
  base::ChannelPtr<base::Unit> chClientStop_ = base::MakeChannel<base::Unit>(1);
  base::ChannelPtr<base::Reply<ClientState>> chState_ =
      base::MakeChannel<base::Reply<ClientState>>();
  // Closed once Stop has ended the tasks: every hand-over to them selects beside it, so that no
  // caller waits on a task that is gone and none needs a lock across the hand-over.
  base::ChannelPtr<base::Unit> chDone_ = base::MakeChannel<base::Unit>();
  bool isCheckMode_;
  std::string id_;
  std::string displayName_;
  std::string version_;
  // Guards stopping_ and stoppedState_; never held across a hand-over or a wait.
  std::mutex mu_;
  bool stopping_ = false;

  core::BridgeService& service_;
  Timing timing_;
  Dialer dial_;
  // Guards state_ and conn_; held only for work on this thread (coding, queueing writes, state
  // changes, log lines), never across a hand-over, a reply wait, a join, a network wait or the
  // writing of a trace file.
  std::mutex connMu_;
  ClientState state_;
  // The running connection's state; null while none runs.
  std::unique_ptr<ClientContext> conn_;
  // The incoming message whose delivery failed. Touched only by whoever delivers: the I/O task
  // while the delivery queue is idle, otherwise the delivery task.
  std::optional<std::int64_t> failedStream_;
  std::jthread tracerCleanup_;
  std::jthread connectTask_;
  // Runs Stop after the server reported a sign-in elsewhere; Stop needs the client loop.
  std::jthread kickTask_;
};

// The registry's Creator: makes the connector and starts its tasks with the product timing.
std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool checkMode);

// NewClient with other timing constants (tests) and, for benchmarks, another way to connect.
std::shared_ptr<core::RadioClient> NewClientWithTiming(core::BridgeService& service,
                                                       config::ConnectorConfig& config,
                                                       std::shared_ptr<core::PacketReader> reader,
                                                       const std::string& linkName, bool checkMode,
                                                       Timing timing, Dialer dial = DialWebSocket);

}  // namespace bridge::vocly
