/*
 * Holds the process's current log writer together with the path shown for it. Process builds one
 * LogOutput from locations that depend on whether the process runs as a Windows service, then
 * applies the settings for a missing configuration. Update, Close, Path and Write all take mutex_,
 * so a switch waits for a write in progress and the reverse. choose tries the sources in order:
 * console when asked, then the configured file, then the default file, then standard output.
 */
#include "log/log_output.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "log/log_files.h"
#include "log/rotating_file_writer.h"
#include "platform/service_host.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

// When the absolute form cannot be made, the path is used as given, which may leave it relative.
fs::path absoluteOrSame(const fs::path& path) {
  std::error_code code;
  fs::path absolute = fs::absolute(path, code);
  return code ? path : absolute;
}

LogLocations processLocations() {
  const bool service = platform::IsRunningAsWindowsService();
  // The cache directory is looked up only for a service.
  return ChooseLogLocations(service, service ? platform::UserCacheDir() : std::nullopt);
}

}  // namespace

LogLocations ChooseLogLocations(bool runningAsService, const std::optional<fs::path>& cacheDir) {
  if (!runningAsService)
    return {".", fs::path(".") / "rezaridezur.log"};
  fs::path directory = ".";
  if (cacheDir) {
    directory = *cacheDir / "Vocly" / "Vocly Bridge";
    std::error_code code;
    // A failed listing counts as a missing folder, which is then created. If creating it also
    // fails, the log falls back to the working directory.
    fs::directory_iterator listing(directory, code);
    if (code) {
      fs::create_directories(directory, code);
      if (code)
        directory = ".";
    }
  }
  return {directory, directory / "RezarIdezur.log"};
}

base::Result<std::size_t> ConsoleWriter::Write(std::string_view bytes) {
#ifdef _WIN32
  // Straight to the handle: the C runtime's text mode would turn the line's CR LF into
  // CR CR LF.
  const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return base::Errorf("write standard output: error {}", GetLastError());
    }
    return static_cast<std::size_t>(written);
  }
#endif
  errno = 0;
  // When fwrite sets no errno, a short write is reported as EIO.
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  if (written < bytes.size()) {
    return base::FromErrorCode(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return written;
}

LogOutput::LogOutput(LogLocations locations) : locations_(std::move(locations)) {}

LogOutput::~LogOutput() {
  Close();
}

LogOutput& LogOutput::Process() {
  static LogOutput output(processLocations());
  // The comma expression runs Update once, on the first call; later calls reuse the same object.
  static const bool started = (output.Update(std::nullopt), true);
  (void)started;
  return output;
}

void LogOutput::Update(const std::optional<LogSettings>& settings) {
  std::lock_guard lock(mutex_);
  // The old writer is closed before the new one is chosen. The lock stays held throughout, so no
  // write sees the gap.
  if (output_)
    output_->Close();
  output_.reset();
  Choice choice = choose(settings);
  output_ = std::move(choice.writer);
  path_ = std::move(choice.path);
}

void LogOutput::Close() {
  std::lock_guard lock(mutex_);
  if (output_)
    output_->Close();
  output_.reset();
}

std::string LogOutput::Path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

base::Result<std::size_t> LogOutput::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!output_)
    return base::Error("log output is closed");
  return output_->Write(line);
}

LogOutput::Choice LogOutput::choose(const std::optional<LogSettings>& settings) const {
  if (!settings)
    return chooseDefault();
  if (settings->console) {
    return {std::make_unique<ConsoleWriter>(), std::string(kConsolePath)};
  }
  fs::path file = PathFromUtf8(settings->file);
  // A relative setting joins the log folder: "logs/a.log" with directory "." becomes
  // "<cwd>/logs/a.log".
  if (!file.is_absolute())
    file = absoluteOrSame(locations_.directory / file);
  file = file.lexically_normal();
  // A configured file that cannot be opened for appending sends the log to the default file.
  if (ProbeAppend(file))
    return chooseDefault();

  RotationSettings rotation;
  rotation.file = file;
  // A setting of 10 gives 10485760 bytes; a value of 0 or less passes 0 to the writer.
  rotation.maxBytes =
      settings->maxSizeMb > 0 ? static_cast<std::uint64_t>(settings->maxSizeMb) * kMiB : 0;
  rotation.maxBackups = settings->maxBackups > 0 ? settings->maxBackups : 0;
  return {std::make_unique<RotatingFileWriter>(std::move(rotation)), PathToUtf8(file)};
}

LogOutput::Choice LogOutput::chooseDefault() const {
  // When even the default file cannot be opened for appending, the log goes to standard output.
  if (ProbeAppend(locations_.defaultFile)) {
    return {std::make_unique<ConsoleWriter>(), std::string(kConsolePath)};
  }
  RotationSettings rotation;
  rotation.file = locations_.defaultFile;
  rotation.maxBytes = RotationSettings::kDefaultMaxBytes;
  rotation.maxBackups = kDefaultMaxBackups;
  // The stored path is absolute and normalized, for status texts.
  return {std::make_unique<RotatingFileWriter>(std::move(rotation)),
          PathToUtf8(absoluteOrSame(locations_.defaultFile).lexically_normal())};
}

}  // namespace logging
