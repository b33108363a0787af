#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The modem status lines of a serial port, each true when asserted.
struct ModemLines {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
};

// One open serial port. Closed when destroyed. Not safe for concurrent use: its owner
// serialises every call.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // True asserts the line, false clears it.
  virtual base::Error SetDtr(bool asserted) = 0;
  virtual base::Error SetRts(bool asserted) = 0;
  virtual base::Result<ModemLines> GetModemLines() = 0;
};

// The serial ports of the host.
class SerialPorts {
 public:
  virtual ~SerialPorts() = default;
  // Names of every serial port of the host (on Windows names such as COM3).
  virtual base::Result<std::vector<std::string>> List() = 0;
  // Opens a port at 115200 baud, 8 data bits, no parity, 1 stop bit, no flow control, with
  // DTR and RTS asserted.
  virtual base::Result<std::unique_ptr<SerialDevice>> Open(const std::string& name) = 0;
};

// The host's ports: through libserialport on Linux, through the system's own calls on Windows
// (the registry's serial device map and the port's device path).
SerialPorts& SystemSerialPorts();

// Whether a configured port name denotes a listed port: the same name, or, where the system
// has such aliases, another name of the same device (a symbolic link such as
// /dev/serial/by-id/..., or COM3 written as com3 or \\.\COM3 on Windows).
bool SameSerialPort(const std::string& configured, const std::string& listed);

// The name opened for a configured name: unchanged on Linux, the device path (\\.\COM3) on
// Windows.
std::string SerialOpenName(const std::string& configured);

}  // namespace platform
