/*
 * Serves the problem-report routes. One builds the form's defaults from the service's
 * configuration file path and returns them as JSON. The other parses the user's form data from the
 * body, gathers the process arguments, paths, version, start time and platform into a context, and
 * uploads the report, answering through SendReply. The upload carries the request's cancel token,
 * so closing the listener can end a slow upload.
 */
#include <chrono>

#include "bridge/core/bridge_service.h"
#include "config/endpoints.h"
#include "config/startup_options.h"
#include "log/logs.h"
#include "management/rest_server.h"
#include "platform/service_host.h"
#include "report/report.h"
#include "report/report_defaults.h"

// The "Report a problem" routes: the form's defaults and the upload of the diagnostic report.
namespace management {

namespace {

// The service's start on the steady clock, which the report's uptime is measured with.
std::chrono::steady_clock::time_point steadyStart(std::chrono::system_clock::time_point started) {
  // The wall-clock age is subtracted from the steady clock's now: a service started 90 s ago gives
  // a steady point 90 s back. Later wall-clock changes then leave the uptime unchanged.
  const auto age = std::chrono::system_clock::now() - started;
  return std::chrono::steady_clock::now() -
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

}  // namespace

void RestServer::GetConfigData(ResponseWriter& w, const HttpRequest&) {
  report::ReportDefaults defaults = report::GenerateReportUserData(service_->ConfigFilePath);
  // A parse error is only logged; the defaults are still sent with status 200.
  if (defaults.error)
    logging::StdLogger().Println("Error parsing vocly data: ", defaults.error.message());
  const std::string body = report::ReportUserDataJson(defaults.data);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void RestServer::SendReportToVocly(ResponseWriter& w, const HttpRequest& r) {
  auto user = report::readReportUserData(r.body);
  if (!user) {
    SendReply(w, Reply{"", user.error().message(), std::nullopt});
    return;
  }
  report::ReportContext context;
  context.arguments = config::ProcessArguments();
  context.configFilePath = service_->ConfigFilePath;
  context.version = service_->Version;
  context.started = steadyStart(service_->Started());
  context.logPath = logging::CurrentLogPath();
  context.windowsService = platform::IsRunningAsWindowsService();
  report::ReportUpload upload{config::ReportEndpointUrl()};
  upload.cancel = r.cancel;
  if (base::Error err = report::sendLogToVocly(*user, context, upload)) {
    SendReply(w, Reply{"", err.message(), std::nullopt});
    return;
  }
  SendReply(w, Reply{"ok", "", std::nullopt});
}

}  // namespace management
