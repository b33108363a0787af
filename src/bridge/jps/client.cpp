#include "bridge/jps/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/reply.h"
#include "base/select.h"
#include "base/uuid.h"
#include "bridge/jps/context.h"
#include "bridge/jps/message_flow.h"
#include "bridge/jps/send_side.h"
#include "bridge/jps/validate_config.h"

namespace bridge::jps {

namespace {

using Clock = std::chrono::steady_clock;

// Back-off after a failed attempt: floor(c) units, c growing by half up to 10.
constexpr double kBackoffGrowth = 1.5;
constexpr double kBackoffMax = 10.0;
constexpr std::size_t kProbeBufferLen = 100;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Client::Client(core::BridgeService& service, const config::ConnectorConfig& config,
               std::shared_ptr<core::PacketReader> reader, const std::string& linkName,
               const Timing& timing, std::optional<logging::Logger> logger)
    : service_(service),
      id_(config.id.empty() ? base::NewUUID() : config.id),
      displayName_(config.name.empty() ? kConnectorType : config.name),
      localText_(JoinHostPort(BindAddress(config.local_ip), config.local_port)),
      remoteText_(JoinHostPort(config.remote_ip, config.remote_port)),
      core_(config, timing, logger ? *logger : logging::NewLogger(linkName + ":" + displayName_),
            std::move(reader), service.Pacing) {}

Client::~Client() {
  Stop({});
}

void Client::Start() {
  service_.Jobs.Add(1);
  // Running from here on: Stop hands its requests to the loop, which takes them whenever it
  // gets there, so a start need not wait for the loop (a site starts a thousand of these).
  core_.state.SetRunning(true);
  core_.log.Println("Started client");
  core_.log.Printf("Connecting from {} to {}", localText_, remoteText_);
  clientTask_ = std::jthread([this] { clientLoop(); });
}

bool Client::IsReady() {
  return core_.state.IsReadReady() && core_.state.IsWriteReady();
}

void Client::Stop(base::Error /*reason*/) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !core_.state.IsRunning()) {
      return;
    }
    core_.state.SetRunning(false);
    stopping_ = true;
    core_.log.Println("Stopping client");
    if (probing_) {
      probing_->Close();
    }
  }
  // Only this call ends the connection task, so it answers both requests.
  auto reply = base::MakeReply<bool>();
  core_.chDisconnect->Send(reply);
  reply->Recv();
  core_.log.Println("Disconnected successfully");
  core_.chClientStop->Send(reply);
  reply->Recv();
  core_.log.Println("Stopped successfully");
}

base::Error Client::WritePacket(core::PcmPacketPtr packet, bool /*priority*/) {
  const base::Error notReady("Client is not ready");
  // Written on the caller's thread: the send side's pacer job only keeps the pace, so a packet
  // costs no hand-over. A connection that ends meanwhile answers nullopt, never a wait.
  std::shared_ptr<SendSide> sender;
  if (core_.state.IsRunning() && core_.state.IsWriteReady()) {
    sender = core_.Sender();
  }
  if (sender) {
    if (std::optional<base::Error> answer = sender->Write(packet)) {
      return *answer;
    }
  }
  core_.state.SetLastError(FaultCode::kNotReady, notReady);
  return notReady;
}

void Client::clientLoop() {
  std::optional<Clock::time_point> reconnectAt = Clock::now() + core_.timing.reconnectDelay;
  double backoff = 1.0;
  for (;;) {
    base::Reply<bool> stopReply;
    const int fired = base::Select(
        reconnectAt,
        base::RecvCase(core_.chDisconnect,
                       [](std::optional<base::Reply<bool>> reply) {
                         if (reply && *reply) {
                           (*reply)->Send(true);
                         }
                       }),
        base::RecvCase(core_.chClientStop, [&](std::optional<base::Reply<bool>> reply) {
          stopReply = reply.value_or(nullptr);
        }));
    if (fired == 0) {
      continue;
    }
    if (fired == 1) {
      if (reconnectAt) {
        core_.log.Println("Canceled client reconnection");
      }
      if (stopReply) {
        stopReply->Send(true);
      }
      core_.log.Println("Client stopped");
      service_.Jobs.Done();
      return;
    }
    reconnectAt.reset();

    std::shared_ptr<UdpSocket> socket = dial();
    core_.state.SetStartTs(0);
    if (socket && probe(socket)) {
      runConnection(socket);
      socket.reset();
      core_.log.Println("Disconnected");
      if (core_.state.IsRunning()) {
        reconnectAt = Clock::now() + core_.timing.reconnectDelay;
        core_.log.Printf("Connecting from {} to {}", localText_, remoteText_);
      }
      backoff = 1.0;
      continue;
    }
    if (socket) {
      socket->Close();
      socket.reset();
    }
    // Also after a failed dial, whose own code and detail went to the log: without a socket
    // the gateway counts as offline. Recorded only: an offline gateway is the normal state of
    // a connector waiting for it.
    if (core_.state.IsRunning())
      core_.state.SetLastError(FaultCode::kRemoteOffline, base::Error("Remote client is offline"));
    reconnectAt = Clock::now() + core_.timing.backoffUnit * static_cast<int>(std::floor(backoff));
    backoff = std::min(backoff * kBackoffGrowth, kBackoffMax);
  }
}

std::shared_ptr<UdpSocket> Client::dial() {
  auto remote = ResolveUdpAddress(remoteText_);
  if (!remote) {
    core_.logError(FaultCode::kRemoteUnresolved,
                   remote.error().Wrap(fmt::format("Failed to resolve {}: ", remoteText_)));
    return nullptr;
  }
  auto local = ResolveUdpAddress(localText_);
  if (!local) {
    core_.logError(FaultCode::kLocalUnresolved,
                   local.error().Wrap(fmt::format("Failed to resolve {}: ", localText_)));
    return nullptr;
  }
  auto socket = UdpSocket::Open(*local, *remote);
  if (!socket) {
    core_.logError(FaultCode::kConnectFailed, socket.error().Wrap("Failed to connect: "));
    return nullptr;
  }
  return *socket;
}

bool Client::probe(const std::shared_ptr<UdpSocket>& socket) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    probing_ = socket;
  }
  // A gateway sends keep-alives on its own: any datagram shows that it is there.
  std::array<std::uint8_t, kProbeBufferLen> buffer{};
  const auto received = socket->Receive(buffer, Clock::now() + core_.timing.probeDuration);
  std::lock_guard lock(mu_);
  probing_.reset();
  return received.ok();
}

void Client::runConnection(const std::shared_ptr<UdpSocket>& socket) {
  core_.log.Println("Connected");
  core_.state.SetLastError(FaultCode::kNone, {});

  auto sender = std::make_shared<SendSide>(core_, socket);
  core_.SetSender(sender);
  core_.state.SetWriteReady(true);
  sender->Start();

  connectionJobs_.Add(1);
  Context readCtx(core_.config, core_.timing, core_.state, core_.log, socket);
  auto readStarted = base::MakeReply<bool>();
  std::jthread reader([&, readStarted] { readLoop(core_, readCtx, connectionJobs_, readStarted); });
  core_.state.SetReadReady(readStarted->Recv().value_or(false));
  core_.state.SetStartTs(unixNow());

  // The connection lasts until a disconnect request or until sending fails; a read that ends
  // closes the socket, and the next send tick finds it closed.
  base::Reply<bool> disconnectReply;
  base::Select(std::nullopt,
               base::RecvCase(core_.chDisconnect,
                              [&](std::optional<base::Reply<bool>> reply) {
                                disconnectReply = reply.value_or(nullptr);
                              }),
               base::RecvCase(sender->Ended()));
  sender->Stop();
  if (disconnectReply) {
    disconnectReply->Send(true);
  }
  connectionJobs_.Wait();
  reader.join();
  // Its socket and buffer go with the connection; a writer still holding it is refused.
  core_.SetSender(nullptr);
}

std::shared_ptr<Client> NewClientWithTiming(core::BridgeService& service,
                                            const config::ConnectorConfig& config,
                                            std::shared_ptr<core::PacketReader> reader,
                                            const std::string& linkName, const Timing& timing,
                                            std::optional<logging::Logger> logger) {
  auto client = std::make_shared<Client>(service, config, std::move(reader), linkName, timing,
                                         std::move(logger));
  client->Start();
  return client;
}

std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool /*checkMode*/) {
  return NewClientWithTiming(service, config, std::move(reader), linkName, Timing{});
}

}  // namespace bridge::jps
