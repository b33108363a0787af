/*
 * Lists and opens serial ports on Windows. List reads port names from the system's serial device
 * map in the registry; Open turns a configured name into a device path, opens it exclusively and
 * sets it to 115200 8N1 before handing it out as a SerialDevice. WindowsSerialDevice owns the
 * handle, closes it when destroyed, drives the DTR and RTS lines and reads the modem status lines.
 * SystemSerialPorts hands out one instance for the whole process.
 */
#include "platform/serial_ports.h"

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/windows/system_text.h"

namespace platform {

namespace {

using windows::SystemError;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Lets UniqueKey close the registry key on every return path of List.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

class WindowsSerialDevice final : public SerialDevice {
 public:
  // Takes ownership of an already open handle; the name is used only in error messages.
  WindowsSerialDevice(UniqueHandle handle, std::string name)
      : handle_(std::move(handle)), name_(std::move(name)) {}

  base::Error SetDtr(bool asserted) override {
    return escape(asserted ? SETDTR : CLRDTR, "unable to set DTR of ");
  }

  base::Error SetRts(bool asserted) override {
    return escape(asserted ? SETRTS : CLRRTS, "unable to set RTS of ");
  }

  base::Result<ModemLines> GetModemLines() override {
    DWORD bits = 0;
    if (!GetCommModemStatus(handle_.get(), &bits))
      return SystemError("unable to read the modem lines of " + name_, GetLastError());
    // The four flags are passed by position as CTS, DSR, carrier detect (RLSD) and ring, so this
    // order must match ModemLines' field order.
    return ModemLines{(bits & MS_CTS_ON) != 0, (bits & MS_DSR_ON) != 0, (bits & MS_RLSD_ON) != 0,
                      (bits & MS_RING_ON) != 0};
  }

  HANDLE handle() const { return handle_.get(); }

 private:
  // Shared by SetDtr and SetRts: what is a message prefix to which the port name is appended.
  base::Error escape(DWORD function, const char* what) {
    if (!EscapeCommFunction(handle_.get(), function))
      return SystemError(what + name_, GetLastError());
    return {};
  }

  UniqueHandle handle_;
  std::string name_;
};

// 115200 8N1, binary, no hardware or software flow control and no error character handling;
// DTR and RTS asserted, as a freshly opened port has them elsewhere.
base::Error configure(WindowsSerialDevice& device, const std::string& name) {
  const std::string what = "unable to configure serial port " + name;
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  // The current state is read first so that fields not set below keep the driver's values.
  if (!GetCommState(device.handle(), &dcb))
    return SystemError(what, GetLastError());
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(device.handle(), &dcb))
    return SystemError(what, GetLastError());
  // The lines are also raised explicitly; if DTR fails, RTS is left untouched.
  if (auto err = device.SetDtr(true))
    return err;
  return device.SetRts(true);
}

// The system's serial device map: one value per present port, its data the port's name.
constexpr const wchar_t* kSerialDeviceMap = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

class WindowsSerialPorts final : public SerialPorts {
 public:
  base::Result<std::vector<std::string>> List() override {
    const std::string what = "unable to list serial ports";
    HKEY raw = nullptr;
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialDeviceMap, 0, KEY_READ, &raw);
    // The key exists only while some serial port driver has registered a port.
    if (opened == ERROR_FILE_NOT_FOUND)
      return std::vector<std::string>{};
    if (opened != ERROR_SUCCESS)
      return SystemError(what, static_cast<DWORD>(opened));
    // From here the key is closed on every return.
    const UniqueKey key(raw);

    DWORD count = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    const LSTATUS queried =
        RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longestName, &longestData, nullptr, nullptr);
    if (queried != ERROR_SUCCESS)
      return SystemError(what, static_cast<DWORD>(queried));

    std::vector<std::string> names;
    // One extra character leaves room for the terminator, which the reported name length does not
    // count.
    std::wstring valueName(longestName + 1, L'\0');
    std::wstring data(longestData / sizeof(wchar_t) + 1, L'\0');
    for (DWORD i = 0; i < count; ++i) {
      // Both lengths are in-out, so they are reset to the full buffer size before each call.
      DWORD nameLength = static_cast<DWORD>(valueName.size());
      DWORD type = 0;
      DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LSTATUS read = RegEnumValueW(key.get(), i, valueName.data(), &nameLength, nullptr,
                                         &type, reinterpret_cast<BYTE*>(data.data()), &dataBytes);
      // A port that went away while listing ends the list early; a changed one is skipped.
      if (read == ERROR_NO_MORE_ITEMS)
        break;
      if (read != ERROR_SUCCESS || type != REG_SZ)
        continue;
      // dataBytes counts bytes including any stored terminators, which are trimmed below: COM3
      // with its terminator gives COM3.
      std::wstring_view port(data.data(), dataBytes / sizeof(wchar_t));
      while (!port.empty() && port.back() == L'\0')
        port.remove_suffix(1);
      if (!port.empty())
        names.push_back(windows::Narrow(port));
    }
    return names;
  }

  base::Result<std::unique_ptr<SerialDevice>> Open(const std::string& name) override {
    const std::wstring path = windows::Widen(SerialOpenName(name));
    // Share mode 0 opens the port exclusively, so a port already held by another handle fails
    // here.
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
      return SystemError("unable to open serial port " + name, GetLastError());
    // The device owns the handle from here, so a configure failure closes it on return.
    auto device = std::make_unique<WindowsSerialDevice>(UniqueHandle(raw), name);
    if (auto err = configure(*device, name))
      return err;
    return std::unique_ptr<SerialDevice>(std::move(device));
  }
};

}  // namespace

// A function-local static, created on the first call and then returned each time.
SerialPorts& SystemSerialPorts() {
  static WindowsSerialPorts ports;
  return ports;
}

}  // namespace platform
