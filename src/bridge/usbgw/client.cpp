/*
 * Runs one USB gateway connector. The constructor builds the channels the tasks share; serial
 * channels are made only when a serial port is configured. Start counts a job on the service,
 * starts the main task and waits for it to report ready. WritePacket and Stop hand requests to the
 * main task through channels: Stop first closes done_, so new writes give up, then sends its stop
 * request and waits for a reply or ended_. outgoingLoop drains recorded packets to the link reader
 * and tracks whether the radio is receiving. It ends the reception after outgoingSilence without
 * packets, or on an end marker.
 */
#include "bridge/usbgw/client.h"

#include <fmt/format.h>

#include <utility>

#include "base/select.h"
#include "base/uuid.h"

namespace bridge::usbgw {

namespace {

// Recorded packets waiting for the link (chWritePackets).
constexpr std::size_t kOutgoingCapacity = 250;
// Serial port reports and carrier changes waiting for the main task.
constexpr std::size_t kSerialQueueCapacity = 5;
constexpr std::size_t kLastErrorCapacity = 5;
constexpr std::size_t kVoxLevelCapacity = 5;
// A level below this (thousandths of a dB) reads as no sound.
constexpr int kNoSoundBelow = -79000;

}  // namespace

Client::Client(core::BridgeService& service, const config::ConnectorConfig& config,
               std::shared_ptr<core::PacketReader> reader, const std::string& linkName,
               const Timing& timing, platform::SerialPorts& ports,
               std::optional<logging::Logger> logger)
    : service_(service),
      config_(config),
      timing_(timing),
      ports_(ports),
      id_(config.id.empty() ? base::NewUUID() : config.id),
      displayName_(config.name.empty() ? kConnectorType : config.name),
      log_(logger ? *logger : logging::NewLogger(linkName + ":" + displayName_)),
      reader_(std::move(reader)),
      chWrite_(base::MakeChannel<PacketWrite>()),
      chRxState_(config.serial_port.empty() ? nullptr
                                            : base::MakeChannel<bool>(kSerialQueueCapacity)),
      chSerialPortError_(config.serial_port.empty()
                             ? nullptr
                             : base::MakeChannel<base::Error>(kSerialQueueCapacity)),
      chPlaybackStopped_(base::MakeChannel<PlaybackStopped>()),
      chLastError_(base::MakeChannel<core::LastError>(kLastErrorCapacity)),
      chStop_(base::MakeChannel<base::Reply<base::Unit>>()),
      chWritePackets_(base::MakeChannel<core::PcmPacketPtr>(kOutgoingCapacity)),
      voxLevels_(base::MakeChannel<double>(kVoxLevelCapacity)),
      done_(base::MakeChannel<base::Unit>()),
      ended_(base::MakeChannel<base::Unit>()),
      voxStatus_(voxLevels_, timing.levelSilencePeriod) {}

Client::~Client() {
  // A Client that was stopped before does nothing here.
  Stop({});
}

void Client::Start() {
  {
    std::unique_lock lock(stopLock_);
    // Set under stopLock_, so that Stop knows whether there is a main task to wait for.
    started_ = true;
  }
  service_.Jobs.Add(1);
  auto ready = base::MakeReply<base::Unit>();
  mainTask_ = std::jthread([this, ready] { mainLoop(ready); });
  // Returns only after the main task has reported ready.
  ready->Recv();
}

core::ClientStatus Client::StatusSnapshot() {
  if (config_.rx_serial_port)
    return state_.Snapshot(std::nullopt);
  // A maximum of -12345 shows as "-12 dB"; -80000 shows as "no sound".
  const int max = voxStatus_.MaxValue();
  std::string value =
      max < kNoSoundBelow ? std::string("no sound") : fmt::format("{:2.0f} dB", max / 1000.0);
  return state_.Snapshot(core::CustomStatus{"vox", "max audio level", std::move(value)});
}

void Client::Stop(base::Error reason) {
  {
    std::unique_lock lock(stopLock_);
    // Only the first Stop acts. A Stop before Start just marks the client stopped, since no task
    // exists to end.
    if (isStopped_)
      return;
    isStopped_ = true;
    if (!started_)
      return;
  }
  // Closed before the stop request, so writers waiting to send give up instead of waiting for a
  // main task that is leaving.
  done_->Close();
  if (reason)
    state_.SetLastError(0, reason);
  auto reply = base::MakeReply<base::Unit>();
  // If the main task has already ended, the send fails and there is no reply to wait for.
  if (base::SendOrDone(chStop_, reply, ended_))
    base::RecvOrDone(reply, ended_);
  log_.Print("client stopped");
}

base::Error Client::WritePacket(core::PcmPacketPtr packet, bool priority) {
  const base::Error stopped("client is stopped");
  {
    std::shared_lock lock(stopLock_);
    if (isStopped_)
      return stopped;
  }
  auto reply = base::MakeReply<base::Error>();
  // Stop closes done_ before it asks the main task to stop, so this never waits for a main
  // task that has left its loop; the main task answers every request it took before it ends.
  if (!base::SendOrDone(chWrite_, PacketWrite{reply, std::move(packet), priority}, done_))
    return stopped;
  // No reply before ended_ also reads as stopped.
  return base::RecvOrDone(reply, ended_).value_or(stopped);
}

void Client::onOutgoingAudioStatus(bool dropped) {
  // Only a dropped packet ends the receiving state; anything else leaves it as it is.
  if (dropped)
    state_.SetReceiving(false);
}

void Client::outgoingLoop() {
  for (;;) {
    core::PcmPacketPtr packet;
    bool closed = false;
    const int fired =
        base::Select(std::chrono::steady_clock::now() + timing_.outgoingSilence,
                     base::RecvCase(chWritePackets_, [&](std::optional<core::PcmPacketPtr> p) {
                       if (p)
                         packet = std::move(*p);
                       else
                         closed = true;
                     }));
    if (closed)
      return;
    // No packet within outgoingSilence: a reception in progress ends once, with a null packet to
    // the link.
    if (fired < 0) {
      if (state_.IsReceiving()) {
        state_.SetReceiving(false);
        readToLink(nullptr);
      }
      continue;
    }
    if (!packet->GetData().empty()) {
      state_.SetReceiving(true);
      readToLink(packet);
      continue;
    }
    // A marker of the recording or the VOX: a start (one channel) or an end (none).
    state_.SetReceiving(packet->GetChannelsNum() > 0);
    // A start marker only sets receiving. An end marker also tells the link that the transmission
    // ended.
    if (packet->GetChannelsNum() == 0)
      readToLink(nullptr);
  }
}

void Client::readToLink(const core::PcmPacketPtr& packet) {
  // Forwarding errors are only logged; the loop goes on.
  if (auto err = reader_->Read(packet))
    log_.Error(err.message(), " : ", CodeOf(FaultCode::kForwardFailed));
}

std::shared_ptr<Client> NewClientWithTiming(core::BridgeService& service,
                                            const config::ConnectorConfig& config,
                                            std::shared_ptr<core::PacketReader> reader,
                                            const std::string& linkName, const Timing& timing,
                                            platform::SerialPorts& ports,
                                            std::optional<logging::Logger> logger) {
  auto client = std::make_shared<Client>(service, config, std::move(reader), linkName, timing,
                                         ports, std::move(logger));
  // The client is already running when it is returned.
  client->Start();
  return client;
}

std::shared_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             config::ConnectorConfig& config,
                                             std::shared_ptr<core::PacketReader> reader,
                                             const std::string& linkName, bool /*checkMode*/) {
  // Uses the default Timing and the system's serial ports.
  return NewClientWithTiming(service, config, std::move(reader), linkName, Timing{},
                             platform::SystemSerialPorts());
}

}  // namespace bridge::usbgw
