/*
 * Serves two REST handlers. One returns the report form's defaults, read from the configuration
 * file, as JSON. The other parses the submitted form, gathers process details into a ReportContext
 * and uploads the diagnostic report. It answers with a Reply that holds "ok" on success, or an
 * empty first field and the error text.
 */
#include <chrono>

#include "bridge/core/bridge_service.h"
#include "bridge/core/endpoints.h"
#include "bridge/core/logs.h"
#include "bridge/core/process_arguments.h"
#include "bridge/core/report.h"
#include "bridge/core/report_defaults.h"
#include "bridge/core/rest_server.h"
#include "platform/service_host.h"

// The "Report a problem" routes: the form's defaults and the upload of the diagnostic report.
namespace bridge::core {

namespace {

// The service's start on the steady clock, which the report's uptime is measured with.
std::chrono::steady_clock::time_point steadyStart(std::chrono::system_clock::time_point started) {
  // Converts the wall-clock start into a steady-clock point by subtracting the elapsed wall time
  // from the steady clock's now. A start 90 s ago gives steady now minus 90 s.
  const auto age = std::chrono::system_clock::now() - started;
  return std::chrono::steady_clock::now() -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

}  // namespace

void RestServer::GetConfigData(ResponseWriter& w, const HttpRequest&) {
  ReportDefaults defaults = GenerateReportUserData(service_->ConfigFilePath);
  // A parse failure is only logged; whatever defaults were produced are still sent.
  if (defaults.error)
    StdLogger().Println("Error parsing vocly data: ", defaults.error.message());
  const std::string body = ReportUserDataJson(defaults.data);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void RestServer::SendReportToVocly(ResponseWriter& w, const HttpRequest& r) {
  auto user = readReportUserData(r.body);
  if (!user) {
    SendReply(w, Reply{"", user.error().message(), std::nullopt});
    return;
  }
  ReportContext context;
  context.arguments = ProcessArguments();
  context.configFilePath = service_->ConfigFilePath;
  context.version = service_->Version;
  context.started = steadyStart(service_->Started());
  context.logPath = CurrentLogPath();
  context.windowsService = platform::IsRunningAsWindowsService();
  ReportUpload upload{ReportEndpointUrl()};
  upload.cancel = r.cancel;
  // A form failure and an upload failure are answered the same way, with the error text and an
  // empty first field.
  if (base::Error err = sendLogToVocly(*user, context, upload)) {
    SendReply(w, Reply{"", err.message(), std::nullopt});
    return;
  }
  SendReply(w, Reply{"ok", "", std::nullopt});
}

}  // namespace bridge::core
