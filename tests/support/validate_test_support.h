#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config/config_codec.h"
#include "bridge/config/config_model.h"
#include "bridge/config/config_validation.h"
#include "bridge/config/connector_types.h"
#include "log/logs.h"
#include "support/scratch_dir.h"

namespace validate_test {

// Decodes a connector object member by member, without its type's check, so that a test can
// run the check itself on exactly what the decoder produced.
inline bridge::config::ConnectorConfig DecodeMembers(std::string_view json) {
  using bridge::config::ConnectorType;
  using bridge::config::ScopedConnectorRegistration;
  ScopedConnectorRegistration vocly("vocly-channel-api", ConnectorType{});
  ScopedConnectorRegistration jps("jps-roip", ConnectorType{});
  ScopedConnectorRegistration usbgw("vocly-usb-gateway", ConnectorType{});
  bridge::config::ConnectorConfig config;
  const base::Error err = bridge::config::DecodeConnectorConfig(json, config);
  EXPECT_FALSE(err) << err.message() << " in " << json;
  return config;
}

inline boost::json::object RawObject(std::string_view json) {
  return boost::json::parse(json).as_object();
}

// What a connector type's check made of a connector object.
struct Checked {
  bridge::config::ConnectorConfig config;
  base::Error error;
  std::vector<std::string> notices;
};

// Decodes configJson and runs check on the record against the raw object of rawJson (the two
// differ when a test shows a raw value that the decoder itself would refuse).
inline Checked RunCheck(bridge::config::ConnectorCheck check, std::string_view configJson,
                        std::string_view rawJson) {
  Checked out{DecodeMembers(configJson), {}, {}};
  out.error = check(out.config, RawObject(rawJson), out.notices);
  return out;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
using TempDir = testsupport::ScratchDir;

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends the process's log lines into a temporary file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    logging::LogSettings file;
    file.file = (dir_.path() / "capture.log").string();
    file.maxSizeMb = 10;
    logging::LoggerUpdate(file);
  }
  ~LogCapture() {
    logging::LogSettings console;
    console.console = true;
    logging::LoggerUpdate(console);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_.path() / "capture.log"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  TempDir dir_{"log"};
};

// A log line ends with "(<category>) <text>".
inline std::string LogTail(std::string_view category, std::string_view text) {
  return "(" + std::string(category) + ") " + std::string(text);
}

inline bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace validate_test
