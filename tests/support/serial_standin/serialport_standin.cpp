// A stand-in for libserialport, loaded into the bridge with LD_PRELOAD by the integration tests:
// virtual serial ports whose presence and modem lines a test controls through files, and whose
// output lines it reads back. It implements the functions the bridge calls, nothing more.
//
// The control folder is named by SERIAL_STANDIN_DIR. Each sub-folder is one port:
//   name        the port's name (written by the test)
//   unplugged   while it exists, the port is not listed, cannot be opened, and an open port of
//               it fails every call
//   plug        a token the test changes when it plugs the port back: a port opened before
//               stays dead, as a real device's old handle does
//   busy        while it exists, opening fails (held by another program)
//   cts dsr dcd ri   "1" while the test asserts that input line
//   dtr rts     the output lines as the program last set them ("1" asserted; written here)
//   settings    the line settings of the last opening (written here)
//   events      one line per opening, closing and output line change, with the wall clock in
//               microseconds: "<us> open", "<us> DTR 1", "<us> close" (written here)
// A closed port's output lines keep their last state, so a test sees exactly what the program
// set before closing.
#include <libserialport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct sp_port {
  std::string name;
  fs::path dir;  // set while open
  std::string plug;
  bool open = false;
  std::string baud = "9600";
  std::string bits = "8";
  std::string parity = "none";
  std::string stopbits = "1";
  std::string flow = "none";
};

namespace {

thread_local int lastErrno = 0;

sp_return fail(int code) {
  lastErrno = code;
  return SP_ERR_FAIL;
}

fs::path controlDir() {
  const char* dir = std::getenv("SERIAL_STANDIN_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

void writeText(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text << '\n';
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

void event(const fs::path& dir, const std::string& what) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::ofstream out(dir / "events", std::ios::app);
  out << us << ' ' << what << '\n';
}

bool plugged(const fs::path& dir) {
  return fs::is_directory(dir) && !fs::exists(dir / "unplugged");
}

// The folders of the ports, in name order.
std::vector<fs::path> portDirs() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(controlDir(), ec)) {
    if (entry.is_directory() && fs::exists(entry.path() / "name"))
      dirs.push_back(entry.path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

fs::path dirOf(const std::string& name) {
  for (const auto& dir : portDirs()) {
    if (readText(dir / "name") == name)
      return dir;
  }
  return {};
}

// The open port still reaches the device it was opened on.
bool alive(const sp_port* port) {
  return port != nullptr && port->open && plugged(port->dir) &&
         readText(port->dir / "plug") == port->plug;
}

sp_return setLine(sp_port* port, const char* line, bool asserted) {
  if (port == nullptr || !port->open)
    return SP_ERR_ARG;
  if (!alive(port))
    return fail(EIO);
  std::string file(line);
  for (auto& c : file)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string value = asserted ? "1" : "0";
  if (readText(port->dir / file) != value) {
    writeText(port->dir / file, value);
    event(port->dir, std::string(line) + ' ' + value);
  }
  return SP_OK;
}

sp_return setting(sp_port* port, std::string& field, std::string value) {
  if (port == nullptr || !port->open)
    return SP_ERR_ARG;
  if (!alive(port))
    return fail(EIO);
  field = std::move(value);
  writeText(port->dir / "settings", port->baud + ' ' + port->bits + ' ' + port->parity + ' ' +
                                        port->stopbits + ' ' + port->flow);
  return SP_OK;
}

}  // namespace

extern "C" {

sp_return sp_get_port_by_name(const char* portname, sp_port** port_ptr) {
  if (portname == nullptr || port_ptr == nullptr)
    return SP_ERR_ARG;
  auto* port = new (std::nothrow) sp_port;
  if (port == nullptr)
    return SP_ERR_MEM;
  port->name = portname;
  *port_ptr = port;
  return SP_OK;
}

void sp_free_port(sp_port* port) {
  delete port;
}

sp_return sp_list_ports(sp_port*** list_ptr) {
  if (list_ptr == nullptr)
    return SP_ERR_ARG;
  std::vector<std::string> names;
  for (const auto& dir : portDirs()) {
    if (plugged(dir))
      names.push_back(readText(dir / "name"));
  }
  auto** list = static_cast<sp_port**>(std::calloc(names.size() + 1, sizeof(sp_port*)));
  if (list == nullptr)
    return SP_ERR_MEM;
  for (std::size_t i = 0; i < names.size(); ++i)
    sp_get_port_by_name(names[i].c_str(), &list[i]);
  *list_ptr = list;
  return SP_OK;
}

void sp_free_port_list(sp_port** ports) {
  if (ports == nullptr)
    return;
  for (sp_port** p = ports; *p != nullptr; ++p)
    sp_free_port(*p);
  std::free(ports);
}

char* sp_get_port_name(const sp_port* port) {
  return port != nullptr ? const_cast<char*>(port->name.c_str()) : nullptr;
}

sp_return sp_open(sp_port* port, sp_mode) {
  if (port == nullptr || port->open)
    return SP_ERR_ARG;
  const fs::path dir = dirOf(port->name);
  if (dir.empty() || !plugged(dir))
    return fail(ENOENT);
  if (fs::exists(dir / "busy"))
    return fail(EBUSY);
  port->dir = dir;
  port->plug = readText(dir / "plug");
  port->open = true;
  event(dir, "open");
  // Opening a terminal asserts both output lines.
  setLine(port, "DTR", true);
  setLine(port, "RTS", true);
  return SP_OK;
}

sp_return sp_close(sp_port* port) {
  if (port == nullptr || !port->open)
    return SP_ERR_ARG;
  port->open = false;
  if (fs::is_directory(port->dir))
    event(port->dir, "close");
  return SP_OK;
}

sp_return sp_set_baudrate(sp_port* port, int baudrate) {
  return setting(port, port->baud, std::to_string(baudrate));
}

sp_return sp_set_bits(sp_port* port, int bits) {
  return setting(port, port->bits, std::to_string(bits));
}

sp_return sp_set_parity(sp_port* port, sp_parity parity) {
  return setting(port, port->parity, parity == SP_PARITY_NONE ? "none" : "other");
}

sp_return sp_set_stopbits(sp_port* port, int stopbits) {
  return setting(port, port->stopbits, std::to_string(stopbits));
}

sp_return sp_set_flowcontrol(sp_port* port, sp_flowcontrol flowcontrol) {
  return setting(port, port->flow, flowcontrol == SP_FLOWCONTROL_NONE ? "none" : "other");
}

sp_return sp_set_dtr(sp_port* port, sp_dtr dtr) {
  return setLine(port, "DTR", dtr == SP_DTR_ON);
}

sp_return sp_set_rts(sp_port* port, sp_rts rts) {
  return setLine(port, "RTS", rts == SP_RTS_ON);
}

sp_return sp_get_signals(sp_port* port, sp_signal* signal_mask) {
  if (port == nullptr || signal_mask == nullptr || !port->open)
    return SP_ERR_ARG;
  if (!alive(port))
    return fail(EIO);
  int bits = 0;
  if (readText(port->dir / "cts") == "1")
    bits |= SP_SIG_CTS;
  if (readText(port->dir / "dsr") == "1")
    bits |= SP_SIG_DSR;
  if (readText(port->dir / "dcd") == "1")
    bits |= SP_SIG_DCD;
  if (readText(port->dir / "ri") == "1")
    bits |= SP_SIG_RI;
  *signal_mask = static_cast<sp_signal>(bits);
  return SP_OK;
}

char* sp_last_error_message(void) {
  return strdup(std::strerror(lastErrno));
}

void sp_free_error_message(char* message) {
  std::free(message);
}

}  // extern "C"
