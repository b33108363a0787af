#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "bridge/config/config_model.h"

namespace report {

// The report form, as the console sends it and as GET /config offers its defaults.
struct ReportUserData {
  std::string account;
  std::string network;
  std::string email;
  std::string message;
};

std::string ReportUserDataJson(const ReportUserData& data);
base::Result<ReportUserData> readReportUserData(std::string_view body);

// Form defaults from a loaded configuration: the account and network of its Channel API
// connectors (an enterprise connector wins at once; otherwise the last public account).
ReportUserData ReportDefaultsFromConfig(const bridge::config::AppConfiguration& configuration);

// What the report says about the running program besides the form.
struct ReportContext {
  std::vector<std::string> arguments;  // command line after the program name
  std::string configFilePath;
  std::string version;
  std::chrono::steady_clock::time_point started;
  std::string logPath;
  bool windowsService = false;
};

// Masks secrets in compact JSON text: the string value of every member whose name is a secret's
// (IsSecretMemberName: "password" and "token" in any letter case, escapes resolved) becomes
// kSecretMask, and the user information of URLs in other string values is masked. Everything
// else stays byte for byte.
std::string RemoveCredentials(std::string_view json);

std::string generateSendLogData(const ReportUserData& user, const ReportContext& context);
// gzip with the default level; empty when compression fails.
std::string compressLogData(std::string_view text);
// application/x-www-form-urlencoded, keys in alphabetical order.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields);

struct ReportUpload {
  std::string url;
  std::chrono::milliseconds timeout{60000};
  // Ends the upload early (the request that asked for it is abandoned).
  std::stop_token cancel{};
};

base::Error sendLogToVocly(const ReportUserData& user, const ReportContext& context,
                           const ReportUpload& upload);

}  // namespace report
