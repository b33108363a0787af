#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/log_output_writer.h"
#include "log/log_settings.h"

namespace logging {

// Where the log goes when the configuration does not say: fixed at program start.
struct LogLocations {
  std::filesystem::path directory;    // base of relative log_file settings
  std::filesystem::path defaultFile;  // used without a configuration or when its file fails
};

// A service keeps its log in "<cache dir>/Vocly/Vocly Bridge/RezarIdezur.log" (the working
// directory of a service is not the user's); a console run uses ./rezaridezur.log.
// Creates the service log folder when it does not exist.
LogLocations ChooseLogLocations(bool runningAsService,
                                const std::optional<std::filesystem::path>& cacheDir);

// Standard output as a log output; closing it does nothing.
class ConsoleWriter final : public LogOutputWriter {
 public:
  base::Result<std::size_t> Write(std::string_view bytes) override;
  base::Error Close() override { return {}; }
};

// The process-wide log output and its path. Every write and every switch of the output hold
// the same lock, so a line goes whole to the old output or to the new one.
class LogOutput {
 public:
  static constexpr std::string_view kConsolePath = "console";
  static constexpr int kDefaultMaxBackups = 5;

  // Starts with no output: lines are dropped until Update.
  explicit LogOutput(LogLocations locations);
  ~LogOutput();

  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // The output of this process, set up on first use as for a missing configuration.
  static LogOutput& Process();

  // Closes the current output and switches to what the settings ask for (none: the default
  // file, or standard output when that cannot be opened).
  void Update(const std::optional<LogSettings>& settings);
  // Closes the current output; later lines are dropped.
  void Close();
  // The current log file's absolute path, or "console".
  std::string Path() const;
  // Writes one whole line to the current output.
  base::Result<std::size_t> Write(std::string_view line);

 private:
  struct Choice {
    std::unique_ptr<LogOutputWriter> writer;
    std::string path;
  };
  Choice choose(const std::optional<LogSettings>& settings) const;
  Choice chooseDefault() const;

  const LogLocations locations_;
  mutable std::mutex mutex_;
  std::unique_ptr<LogOutputWriter> output_;
  std::string path_;
};

}  // namespace logging
