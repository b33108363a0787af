/*
 * Drives a radio's transmit line and watches its serial port. OpenPort builds the SerialPort,
 * tries the first opening, registers the port for ReleaseAllTransmitters and starts the monitor
 * thread. The main task keys and releases through SetTxActive. The monitor polls the modem lines
 * under mu_, closes the port on a failed read and feeds carrier changes to the RxParser. Reports
 * go to chError_ only after mu_ is released and wait only briefly; closing chStopRxPoll_ ends the
 * monitor.
 */
#include "bridge/usbgw/serial_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/select.h"

namespace bridge::usbgw {

namespace {

using Clock = std::chrono::steady_clock;

// Every port of the process, for the release of the transmitters when the process ends on a
// signal.
struct PortRegistry {
  std::mutex mu;
  // Weak, so the registry never keeps a port alive past its last owner.
  std::vector<std::weak_ptr<SerialPort>> ports;
};

PortRegistry& registry() {
  // A function-local static is built once on first use, even when threads race to it.
  static PortRegistry instance;
  return instance;
}

void registerPort(const std::shared_ptr<SerialPort>& port) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Prunes entries whose ports are gone, so the list does not grow as ports come and go.
  std::erase_if(r.ports, [](const auto& weak) { return weak.expired(); });
  r.ports.push_back(port);
}

}  // namespace

OpenPortResult OpenPort(const config::USBGatewayConfig& config, const logging::Logger& log,
                        base::ChannelPtr<bool> chRxState, base::ChannelPtr<base::Error> chError,
                        platform::SerialPorts& ports, const SerialTiming& timing) {
  // Key is private to SerialPort, so only this friend can construct one, and every port ends up
  // owned by a shared_ptr the registry can track.
  auto port = std::make_shared<SerialPort>(SerialPort::Key{}, config, log, std::move(chRxState),
                                           std::move(chError), ports, timing);
  base::Error err = port->Reopen();
  // A failed first opening is not fatal: the port is still registered and monitored. The host's
  // port list is logged to help match the configured name.
  if (!port->IsOpen())
    LogAvailableSerialPorts(log, config.serial_port, ports);
  registerPort(port);
  // The thread gets a raw pointer, so it does not keep the port alive. ~SerialPort calls Stop,
  // which joins the thread before the members are destroyed.
  port->monitor_ = std::jthread([raw = port.get()] { raw->monitorPortAndLines(); });
  return {std::move(port), std::move(err)};
}

SerialPort::SerialPort(Key, const config::USBGatewayConfig& config, const logging::Logger& log,
                       base::ChannelPtr<bool> chRxState, base::ChannelPtr<base::Error> chError,
                       platform::SerialPorts& ports, const SerialTiming& timing)
    : config_(config),
      log_(log),
      ports_(ports),
      timing_(timing),
      activeLevelHigh_(config.tx_active_high),
      chError_(std::move(chError)),
      chStopRxPoll_(base::MakeChannel<base::Unit>()),
      rxParser_(CreateRxParser(config, std::move(chRxState))) {}

SerialPort::~SerialPort() {
  Stop();
}

base::Error SerialPort::Reopen() {
  std::lock_guard lock(mu_);
  // For an open port only the error of the modem line read matters.
  if (device_ != nullptr)
    return device_->GetModemLines().error();
  auto device = ports_.Open(config_.serial_port);
  if (!device)
    return device.error();
  device_ = std::move(device).value();
  // A newly opened device starts unkeyed. The TX line is chosen again at each opening: DTR when
  // tx_line says so, otherwise RTS.
  keyed_ = false;
  txOnDtr_ = base::AsciiUpper(config_.tx_line) == "DTR";
  if (config_.tx_serial_port)
    return setTxStateLocked(!activeLevelHigh_);
  return {};
}

base::Error SerialPort::setTxStateLocked(bool asserted) {
  return txOnDtr_ ? device_->SetDtr(asserted) : device_->SetRts(asserted);
}

base::Error SerialPort::SetTxActive(bool active) {
  std::lock_guard lock(mu_);
  if (device_ == nullptr)
    return base::Error("serial port not initialized");
  // Asserted when keying an active-high line or releasing an active-low one.
  base::Error err = setTxStateLocked(active == activeLevelHigh_);
  // keyed_ follows only successful writes, so a failed write leaves the recorded state unchanged.
  if (!err)
    keyed_ = active;
  return err;
}

void SerialPort::ReleaseTransmitter() {
  std::lock_guard lock(mu_);
  if (device_ == nullptr || !keyed_)
    return;
  log_.Print("Releasing the keyed TX line");
  // Under mu_, this cannot interleave with a key from the main task. A failed release keeps keyed_
  // true, so a later call tries again.
  if (!setTxStateLocked(!activeLevelHigh_))
    keyed_ = false;
}

void SerialPort::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void SerialPort::closeLocked() {
  if (device_ == nullptr)
    return;
  // A port that failed may not take this; one that is merely closed must not leave the radio
  // transmitting.
  if (config_.tx_serial_port) {
    if (keyed_)
      log_.Print("Releasing the keyed TX line before closing the serial port");
    setTxStateLocked(!activeLevelHigh_);
  }
  // Cleared whatever the release returned, since the device is dropped next.
  keyed_ = false;
  device_.reset();
}

void SerialPort::Stop() {
  Close();
  // Close comes first so the line is released. Closing the channel then wakes the monitor from its
  // tick wait or from a pending SendError, and the join waits until it has returned.
  chStopRxPoll_->Close();
  if (monitor_.joinable())
    monitor_.join();
}

bool SerialPort::IsOpen() const {
  std::lock_guard lock(mu_);
  return device_ != nullptr;
}

bool SerialPort::Receiving() const {
  return rxParser_ != nullptr && rxParser_->Receiving();
}

bool SerialPort::SendError(const base::Error& err) {
  bool stopped = false;
  // Waits at most reportWait for chError_ to take err, or for chStopRxPoll_ to close. A negative
  // result is treated as the deadline passing.
  const int fired = base::Select(Clock::now() + timing_.reportWait, base::SendCase(chError_, err),
                                 base::RecvCase(chStopRxPoll_, [&] { stopped = true; }));
  if (stopped) {
    log_.Print("Poll procedure will exit now");
    return false;
  }
  if (fired < 0)
    log_.Println("Timeout: Poll procedure was unable to report the error",
                 err ? err.message() : std::string("(none)"));
  return true;
}

std::pair<bool, base::Error> SerialPort::serialPortExists() const {
  auto names = ports_.List();
  if (!names)
    return {false, names.error().Wrap("unable to enum serial ports: ")};
  const bool found = std::any_of(names->begin(), names->end(), [this](const std::string& listed) {
    return platform::SameSerialPort(config_.serial_port, listed);
  });
  return {found, {}};
}

void SerialPort::monitorPortAndLines() {
  // Polls often when a carrier line must be followed, and rarely when only the port's presence is
  // watched; the defaults give 100 ms versus 5000 ms.
  const auto period = config_.rx_serial_port ? timing_.rxPollPeriod : timing_.portPollPeriod;
  // A failure reported and not yet followed by the report of the disconnection.
  bool failurePending = false;
  auto nextTick = Clock::now() + period;
  for (;;) {
    // Case 0 is the stop channel closing. Any other result means the wait ran to nextTick.
    if (base::Select(nextTick, base::RecvCase(chStopRxPoll_)) == 0) {
      log_.Print("Poll procedure stops");
      return;
    }
    // Steps from the previous tick so the period does not drift, but never into the past. E.g.
    // with period 100 ms, if the poll due at 200 ends at 450, the next tick is max(300, 450) =
    // 450: one poll at once rather than a burst of late ones.
    nextTick = std::max(nextTick + period, Clock::now());

    bool wasOpen = false;
    std::optional<base::Result<platform::ModemLines>> lines;
    {
      std::lock_guard lock(mu_);
      wasOpen = device_ != nullptr;
      if (wasOpen) {
        lines = device_->GetModemLines();
        // A failed read closes the port under the same lock, releasing the TX line first on a TX
        // port, so the main task cannot key a failing device in between.
        if (!*lines)
          closeLocked();
      }
    }
    if (wasOpen) {
      if (!*lines) {
        if (!SendError(lines->error()))
          return;
        // Remembers the failure so that one disconnection report follows once the port has also
        // left the host's list.
        failurePending = true;
      } else if (rxParser_ != nullptr) {
        rxParser_->CheckRxState(**lines);
      }
      continue;
    }
    // While the port is closed, every tick that finds it listed sends an empty error, the cue that
    // it may be reopened. A failed listing counts as not found.
    if (serialPortExists().first) {
      if (!SendError({}))
        return;
    } else if (failurePending) {
      if (!SendError(base::Error("serial port disconnected")))
        return;
      // Cleared so the disconnection is reported once per failure.
      failurePending = false;
    }
  }
}

void LogAvailableSerialPorts(const logging::Logger& log, const std::string& name,
                             platform::SerialPorts& ports) {
  auto listed = ports.List();
  std::vector<std::string> names;
  if (!listed) {
    // A listing failure is logged and then handled like an empty list.
    log.Printf("critical failure: unable make serial ports list ({})", listed.error().message());
  } else {
    names = std::move(listed).value();
  }
  if (names.empty())
    log.Print("host doesn't have any serial ports");
  std::string text;
  bool exists = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // E.g. two ports named A and B give "#0:A;#1:B;".
    text += fmt::format("#{}:{};", i, names[i]);
    exists = exists || platform::SameSerialPort(name, names[i]);
  }
  log.Printf("Port {} exists: {} ({})", name, exists, text);
}

void ReleaseAllTransmitters() {
  // Takes strong pointers under the registry lock and releases the transmitters outside it, so the
  // registry lock is never held while a port's mu_ is taken.
  std::vector<std::shared_ptr<SerialPort>> ports;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& weak : r.ports) {
      if (auto port = weak.lock())
        ports.push_back(std::move(port));
    }
  }
  for (const auto& port : ports)
    port->ReleaseTransmitter();
}

}  // namespace bridge::usbgw
