#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "bridge/config/config_model.h"
#include "bridge/usbgw/rx_parser.h"
#include "bridge/usbgw/serial_timing.h"
#include "log/logs.h"
#include "platform/serial_ports.h"

namespace bridge::usbgw {

class SerialPort;

struct OpenPortResult {
  // Made even when the first opening failed: its monitor reports when the port shows up.
  std::shared_ptr<SerialPort> port;
  base::Error err;
};

// Opens the configured serial port and starts its monitor. The monitor reports port failures
// and the port's return on chError (an empty error: the port is listed again and may be
// reopened) and, with a carrier line, carrier changes on chRxState.
OpenPortResult OpenPort(const config::USBGatewayConfig& config, const logging::Logger& log,
                        base::ChannelPtr<bool> chRxState, base::ChannelPtr<base::Error> chError,
                        platform::SerialPorts& ports = platform::SystemSerialPorts(),
                        const SerialTiming& timing = {});

// The serial port of a USB gateway connector: its output line keys the transmitter (PTT), an
// input line may carry the receiver's carrier. Used by the connector's main task and by the
// monitor task; every use of the port happens under the object's lock, every report is made
// after releasing it. The transmitter is released before the port is ever closed.
class SerialPort {
  struct Key {
    explicit Key() = default;
  };

 public:
  SerialPort(Key, const config::USBGatewayConfig& config, const logging::Logger& log,
             base::ChannelPtr<bool> chRxState, base::ChannelPtr<base::Error> chError,
             platform::SerialPorts& ports, const SerialTiming& timing);
  // Stops the monitor if nobody did.
  ~SerialPort();

  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the port if it is closed; if it is open, reads its modem lines as a health check.
  base::Error Reopen();
  // Keys (true) or releases the transmitter; "serial port not initialized" while closed.
  base::Error SetTxActive(bool active);
  // Releases the transmitter and closes the port; the monitor keeps running.
  void Close();
  // Closes the port and ends the monitor; no report comes afterwards.
  void Stop();
  // Releases the transmitter if it is keyed, leaving the port open. Safe from any task.
  void ReleaseTransmitter();

  bool IsOpen() const;
  // The carrier state last reported (false without a carrier line).
  bool Receiving() const;

  // Reports to the main task, waiting a few microseconds at most: true when delivered or
  // dropped, false when the monitor must end.
  bool SendError(const base::Error& err);

 private:
  friend OpenPortResult OpenPort(const config::USBGatewayConfig&, const logging::Logger&,
                                 base::ChannelPtr<bool>, base::ChannelPtr<base::Error>,
                                 platform::SerialPorts&, const SerialTiming&);

  void monitorPortAndLines();
  base::Error setTxStateLocked(bool asserted);
  void closeLocked();
  // Whether the configured port is listed by the host.
  std::pair<bool, base::Error> serialPortExists() const;

  const config::USBGatewayConfig config_;
  logging::Logger log_;
  platform::SerialPorts& ports_;
  const SerialTiming timing_;
  const bool activeLevelHigh_;
  base::ChannelPtr<base::Error> chError_;
  // Closed to end the monitor (chStopRxPoll).
  base::ChannelPtr<base::Unit> chStopRxPoll_;
  std::unique_ptr<RxParser> rxParser_;

  mutable std::mutex mu_;
  std::unique_ptr<platform::SerialDevice> device_;  // null while closed
  bool txOnDtr_ = false;
  bool keyed_ = false;

  std::jthread monitor_;
};

// Logs the host's serial ports and whether the configured one is among them.
void LogAvailableSerialPorts(const logging::Logger& log, const std::string& name,
                             platform::SerialPorts& ports = platform::SystemSerialPorts());

// Releases every keyed transmitter of the process; called when the process ends on a signal,
// since its ports are then closed without the connectors' stop.
void ReleaseAllTransmitters();

}  // namespace bridge::usbgw
