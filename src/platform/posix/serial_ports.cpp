/*
 * Implements the host's serial ports on top of libserialport. List copies port names out of the
 * library's port list. Open looks up a port by name, opens it read-write, applies the fixed line
 * settings through configure, and hands back a LibSerialDevice that owns the port handle. Every
 * failure becomes a base::Error from spError, whose text starts with what was being attempted.
 */
#include "platform/serial_ports.h"

#include <libserialport.h>

#include <fmt/format.h>

#include <utility>

namespace platform {

namespace {

// The text of a libserialport failure; SP_ERR_FAIL carries the system's own message.
base::Error spError(sp_return code, const std::string& what) {
  std::string text;
  switch (code) {
    case SP_ERR_ARG:
      text = "invalid argument";
      break;
    case SP_ERR_MEM:
      text = "out of memory";
      break;
    case SP_ERR_SUPP:
      text = "not supported";
      break;
    default: {
      char* message = sp_last_error_message();
      // Any other code, SP_ERR_FAIL included, takes the library's last error message, which is
      // released once it has been copied.
      text = message != nullptr ? message : "unknown error";
      sp_free_error_message(message);
      break;
    }
  }
  return base::Error(fmt::format("{}: {}", what, text));
}

struct PortDeleter {
  void operator()(sp_port* port) const { sp_free_port(port); }
};
using PortPtr = std::unique_ptr<sp_port, PortDeleter>;

class LibSerialDevice final : public SerialDevice {
 public:
  LibSerialDevice(PortPtr port, std::string name)
      : port_(std::move(port)), name_(std::move(name)) {}
  // The destructor body runs before port_ is destroyed, so the port is closed before PortDeleter
  // frees it.
  ~LibSerialDevice() override { sp_close(port_.get()); }

  LibSerialDevice(const LibSerialDevice&) = delete;
  LibSerialDevice& operator=(const LibSerialDevice&) = delete;

  base::Error SetDtr(bool asserted) override {
    const sp_return rc = sp_set_dtr(port_.get(), asserted ? SP_DTR_ON : SP_DTR_OFF);
    return rc == SP_OK ? base::Error{} : spError(rc, "unable to set DTR of " + name_);
  }

  base::Error SetRts(bool asserted) override {
    const sp_return rc = sp_set_rts(port_.get(), asserted ? SP_RTS_ON : SP_RTS_OFF);
    return rc == SP_OK ? base::Error{} : spError(rc, "unable to set RTS of " + name_);
  }

  base::Result<ModemLines> GetModemLines() override {
    sp_signal bits{};
    const sp_return rc = sp_get_signals(port_.get(), &bits);
    if (rc != SP_OK)
      return spError(rc, "unable to read the modem lines of " + name_);
    // Each field is true when its bit is set in the mask the library fills, in the order CTS, DSR,
    // DCD, RI.
    return ModemLines{(bits & SP_SIG_CTS) != 0, (bits & SP_SIG_DSR) != 0, (bits & SP_SIG_DCD) != 0,
                      (bits & SP_SIG_RI) != 0};
  }

 private:
  PortPtr port_;
  std::string name_;
};

class LibSerialPorts final : public SerialPorts {
 public:
  base::Result<std::vector<std::string>> List() override {
    sp_port** ports = nullptr;
    const sp_return rc = sp_list_ports(&ports);
    if (rc != SP_OK)
      return spError(rc, "unable to list serial ports");
    std::vector<std::string> names;
    // The list ends with a null entry, and ports without a name are skipped.
    for (sp_port** p = ports; *p != nullptr; ++p) {
      const char* name = sp_get_port_name(*p);
      if (name != nullptr)
        names.emplace_back(name);
    }
    // The names were copied into strings first, because freeing the list also frees the ports that
    // hold them.
    sp_free_port_list(ports);
    return names;
  }

  base::Result<std::unique_ptr<SerialDevice>> Open(const std::string& name) override {
    const std::string what = "unable to open serial port " + name;
    sp_port* raw = nullptr;
    // SerialOpenName gives the name the system opens, while error texts keep the name as
    // configured.
    sp_return rc = sp_get_port_by_name(SerialOpenName(name).c_str(), &raw);
    if (rc != SP_OK)
      return spError(rc, what);
    // From here the port is owned, so a failed sp_open frees it on return.
    PortPtr port(raw);
    rc = sp_open(port.get(), SP_MODE_READ_WRITE);
    if (rc != SP_OK)
      return spError(rc, what);
    auto device = std::make_unique<LibSerialDevice>(std::move(port), name);
    // raw stays valid because the device now owns the same port; if configuring fails, destroying
    // the device closes and frees it.
    if (auto err = configure(*device, raw, name))
      return err;
    return std::unique_ptr<SerialDevice>(std::move(device));
  }

 private:
  // 115200 8N1 without flow control; DTR and RTS asserted, as a freshly opened port has them.
  static base::Error configure(LibSerialDevice& device, sp_port* port, const std::string& name) {
    const std::string what = "unable to configure serial port " + name;
    // Each setting runs only while the previous one succeeded, so the error reports the first
    // failure.
    sp_return rc = sp_set_baudrate(port, 115200);
    if (rc == SP_OK)
      rc = sp_set_bits(port, 8);
    if (rc == SP_OK)
      rc = sp_set_parity(port, SP_PARITY_NONE);
    if (rc == SP_OK)
      rc = sp_set_stopbits(port, 1);
    if (rc == SP_OK)
      rc = sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE);
    if (rc != SP_OK)
      return spError(rc, what);
    if (auto err = device.SetDtr(true))
      return err;
    return device.SetRts(true);
  }
};

}  // namespace

SerialPorts& SystemSerialPorts() {
  static LibSerialPorts ports;
  return ports;
}

}  // namespace platform
