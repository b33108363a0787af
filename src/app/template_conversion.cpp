#include "app/template_conversion.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "bridge/config/legacy_import.h"
#include "bridge/usbgw/connector_init.h"
#include "config/atomic_file.h"

namespace app {

namespace {

std::string systemErrorText(std::string_view op, const std::string& path, int code) {
  return fmt::format("{} {}: {}", op, path,
                     std::error_code(code, std::generic_category()).message());
}

// An open file descriptor, closed when it goes out of scope.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of the file, or the read error's text.
bool readAll(int fd, std::string& content, std::string& error, const std::string& path) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = systemErrorText("read", path, errno);
      return false;
    }
    if (n == 0)
      return true;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The file is read as bytes, never translated, and not passed on to child processes.
#ifdef _WIN32
constexpr int kOpenForUpdate = O_RDWR | O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenForUpdate = O_RDWR | O_CLOEXEC;
#endif

bool IsTemplateCommand(const std::vector<std::string>& args) {
  return args.size() == 2 && (args[0] == "-T" || args[0] == "--template");
}

int ConvertTemplateFile(const std::string& path, std::ostream& out, const FileReplacer& replace) {
  std::string content;
  {
    // Read and write access, creating nothing: the same check a conversion in place needs.
    OpenFile file(::open(path.c_str(), kOpenForUpdate));
    if (file.get() < 0) {
      out << "Failed to open file:  " << systemErrorText("open", path, errno) << "\n";
      return 0;
    }
    std::string error;
    if (!readAll(file.get(), content, error, path)) {
      out << "Failed to read file:  " << error << "\n";
      return 0;
    }
  }
  // The file is closed by now: Windows refuses to replace a file that is still open.
  auto parsed = bridge::config::ParseGatewaysTemplate(content);
  if (!parsed)
    return 0;
  const std::string text = bridge::config::GatewaysConfigJson(
      bridge::config::TransformGatewaysToConfig(parsed->gateways));
  if (base::Error err = replace(path, text))
    out << "Failed to write file:  " << err.message() << "\n";
  return 0;
}

int ConvertTemplateFile(const std::string& path, std::ostream& out) {
  return ConvertTemplateFile(path, out, [](const std::string& target, std::string_view text) {
    return config::WriteFileAtomically(target, text);
  });
}

std::optional<int> RunTemplateCommand(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  if (!IsTemplateCommand(args))
    return std::nullopt;
  // The USB gateway package brings the audio device resolver that orders the device names.
  bridge::usbgw::ConnectorInit();
  const int status = ConvertTemplateFile(args[1], std::cout);
  std::cout.flush();
  return status;
}

}  // namespace app
