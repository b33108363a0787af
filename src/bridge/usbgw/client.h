#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/reply.h"
#include "bridge/config/config_model.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/radio_client.h"
#include "bridge/usbgw/audio.h"
#include "bridge/usbgw/client_state.h"
#include "bridge/usbgw/serial_port.h"
#include "bridge/usbgw/timing.h"
#include "bridge/usbgw/vox_status.h"
#include "log/logs.h"
#include "platform/serial_ports.h"

namespace bridge::usbgw {

inline constexpr const char* kConnectorType = "vocly-usb-gateway";

// The "vocly-usb-gateway" connector: a local radio on a USB sound card, keyed through a serial
// port's output line and heard while a serial input line (or the VOX) says the receiver has a
// carrier. One main task owns the connector's state and serialises every action; an outgoing
// task hands recorded packets to the link. The connector comes back by itself when its serial
// adapter or sound card was unplugged and plugged in again, and never leaves the transmitter
// keyed.
class Client final : public core::RadioClient {
 public:
  // Use NewClient; the tasks start with Start.
  Client(core::BridgeService& service, const config::ConnectorConfig& config,
         std::shared_ptr<core::PacketReader> reader, const std::string& linkName,
         const Timing& timing, platform::SerialPorts& ports, std::optional<logging::Logger> logger);
  // Stops the client if nobody did.
  ~Client() override;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string GetDisplayName() override { return displayName_; }
  std::string GetID() override { return id_; }
  std::string GetType() override { return kConnectorType; }
  // The sound card plays and records independently.
  bool IsFullDuplex() override { return true; }
  bool IsReady() override { return state_.IsReady(); }
  core::ClientStatus StatusSnapshot() override;
  // Stops the connector and returns once it has stopped; a second call returns at once.
  void Stop(base::Error reason) override;
  // Plays one packet of the link's audio; a null packet ends the message.
  base::Error WritePacket(core::PcmPacketPtr packet, bool priority) override;

  // Starts the main task and returns once its start-up is done.
  void Start();

 private:
  struct PacketWrite {
    base::Reply<base::Error> chResult;
    core::PcmPacketPtr pcmPacket;  // null: the end of the message
    bool force = false;
  };

  // Main task.
  void mainLoop(base::Reply<base::Unit> ready);
  void startUp();
  void stopSequence();
  void record(FaultCode code, const base::Error& err);
  void onLastError(const core::LastError& report);
  void onPortReport(const base::Error& err);
  void onRxState(bool active);
  void onPlaybackStopped(const PlaybackStopped& result);
  void onWrite(const PacketWrite& request);
  void endMessage();
  // Ends the message being played, if any, without recording why.
  void stopSending();
  void key(bool active);
  void updateConnected();

  // Device checks and recovery (main task).
  std::chrono::milliseconds checkPeriod() const;
  void onCheckTick();
  void checkConnectedAudio();
  void recoverAudio();
  // The devices failed (cause, as recorded): not connected until they are usable again.
  void audioFailed(const base::Error& cause);
  // Notes why the devices are still unusable, logging and recording each new reason.
  void noteUnavailable(const base::Error& reason);
  bool rescanDue() const;
  // After this connector restarted its audio: the message being played was ended, a carrier
  // still active is recorded again.
  base::Error afterAudioRestart();
  void restartOwnAudio();

  // Outgoing task.
  void outgoingLoop();
  void readToLink(const core::PcmPacketPtr& packet);
  void onOutgoingAudioStatus(bool dropped);

  core::BridgeService& service_;
  const config::ConnectorConfig config_;
  const Timing timing_;
  platform::SerialPorts& ports_;
  const std::string id_;
  const std::string displayName_;
  logging::Logger log_;
  std::shared_ptr<core::PacketReader> reader_;

  base::ChannelPtr<PacketWrite> chWrite_;
  base::ChannelPtr<bool> chRxState_;
  base::ChannelPtr<base::Error> chSerialPortError_;
  base::ChannelPtr<PlaybackStopped> chPlaybackStopped_;
  base::ChannelPtr<core::LastError> chLastError_;
  base::ChannelPtr<base::Reply<base::Unit>> chStop_;
  base::ChannelPtr<core::PcmPacketPtr> chWritePackets_;
  base::ChannelPtr<double> voxLevels_;
  // Closed when Stop begins: writers waiting to hand over give up.
  base::ChannelPtr<base::Unit> done_;
  // Closed when the main task ends.
  base::ChannelPtr<base::Unit> ended_;

  ClientState state_;
  VoxStatus voxStatus_;

  std::shared_mutex stopLock_;
  bool isStopped_ = false;  // guarded by stopLock_
  bool started_ = false;    // guarded by stopLock_

  // Owned by the main task.
  AudioLinks audioLinks_;
  std::unique_ptr<Audio> audio_;
  std::shared_ptr<SerialPort> serial_;
  bool serialDown_ = false;
  bool audioDown_ = false;
  std::string recoveryNote_;
  std::chrono::steady_clock::time_point nextCheck_;
  std::chrono::steady_clock::time_point lastRescan_;
  std::chrono::milliseconds rescanInterval_{0};
  std::optional<std::chrono::steady_clock::time_point> nextAudioRestart_;
  base::Reply<base::Unit> stopReply_;
  std::jthread levelMeter_;
  std::jthread outgoing_;

  std::jthread mainTask_;  // last: joined before the members it uses are destroyed
};

// The connector registry's Creator for "vocly-usb-gateway". The check-mode flag is not used.
std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool checkMode);

// NewClient with explicit timing and serial ports (tests scale the one and fake the other) and
// optionally a logger of the caller's choosing.
std::shared_ptr<Client> NewClientWithTiming(core::BridgeService& service,
                                            const config::ConnectorConfig& config,
                                            std::shared_ptr<core::PacketReader> reader,
                                            const std::string& linkName, const Timing& timing,
                                            platform::SerialPorts& ports,
                                            std::optional<logging::Logger> logger = std::nullopt);

}  // namespace bridge::usbgw
