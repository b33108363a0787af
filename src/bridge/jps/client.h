#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "bridge/jps/client_core.h"
#include "bridge/jps/timing.h"
#include "bridge/jps/udp_socket.h"
#include "log/logs.h"

namespace bridge::jps {

inline constexpr const char* kConnectorType = "jps-roip";

// The "jps-roip" connector: one UDP association with one JPS gateway, re-established while the
// bridge runs. Its connection task dials, probes and backs off; while a connection is up, the
// send side (send_side.h, a job of the bridge's pacer) and a read task (message_flow.h) move
// the audio.
class Client final : public core::RadioClient {
 public:
  // Use NewClient; the client's tasks start with Start.
  Client(core::BridgeService& service, const config::ConnectorConfig& config,
         std::shared_ptr<core::PacketReader> reader, const std::string& linkName,
         const Timing& timing, std::optional<logging::Logger> logger);
  // Stops the client if nobody did, and joins its connection task.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string GetDisplayName() override { return displayName_; }
  std::string GetID() override { return id_; }
  std::string GetType() override { return kConnectorType; }
  bool IsFullDuplex() override { return core_.config.IsFullDuplex(); }
  bool IsReady() override;
  core::ClientStatus StatusSnapshot() override { return core_.state.TakeSnapshot(); }
  // Ends every task of the client. Waits until the connection task has acknowledged; a probe
  // in progress is cut short. A second call does nothing.
  void Stop(base::Error reason) override;
  // Buffers the packet for the send side on the caller's thread and answers at once; never
  // waits for the network or a task. The priority flag is ignored.
  base::Error WritePacket(core::PcmPacketPtr packet, bool priority) override;
  // A write is taken on the caller's thread under the send side's lock.
  bool WritesWithoutWaiting() override { return true; }

  // Starts the connection task and waits for its start signal.
  void Start();

 private:
  void clientLoop();
  // Opens the socket; a failure is recorded (2001-2003) and gives null.
  std::shared_ptr<UdpSocket> dial();
  // True when a datagram arrives within the probe time. Stop cuts the wait short.
  bool probe(const std::shared_ptr<UdpSocket>& socket);
  void runConnection(const std::shared_ptr<UdpSocket>& socket);

  core::BridgeService& service_;
  std::string id_;
  std::string displayName_;
  std::string localText_;
  std::string remoteText_;
  ClientCore core_;
  base::WaitGroup connectionJobs_;

  // Guards stopping_ and probing_; never held across a hand-over or a wait.
  std::mutex mu_;
  bool stopping_ = false;
  std::shared_ptr<UdpSocket> probing_;

  std::jthread clientTask_;  // last: joined before the members it uses are destroyed
};

// The connector registry's Creator for "jps-roip". The check-mode flag is not used.
std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool checkMode);

// NewClient with explicit timing (tests scale it down) and optionally a logger of the
// caller's choosing instead of the "<link name>:<display name>" one.
std::shared_ptr<Client> NewClientWithTiming(core::BridgeService& service,
                                            const config::ConnectorConfig& config,
                                            std::shared_ptr<core::PacketReader> reader,
                                            const std::string& linkName, const Timing& timing,
                                            std::optional<logging::Logger> logger = std::nullopt);

}  // namespace bridge::jps
