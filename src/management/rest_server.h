#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/wait_group.h"
#include "bridge/config/config_model.h"
#include "log/logs.h"
#include "management/edit_gate.h"
#include "management/rest_http.h"
#include "management/rest_listener.h"
#include "management/rest_request_guard.h"

namespace bridge::core {
class BridgeService;
}  // namespace bridge::core

namespace management {

struct RestServerTiming {
  HttpListenerTiming listener;
  // How long Stop lets running requests finish before it closes every connection.
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(1)};
};

// The JSON answer of most operations; empty members are left out.
struct Reply {
  std::string status;
  std::string error;
  std::optional<bridge::config::LinkConfig> link;
};

// The management HTTP server of one generation: the web console's files and the REST API.
class RestServer {
 public:
  using Timing = RestServerTiming;

  using Operation = void (RestServer::*)(ResponseWriter&, const HttpRequest&);

  // One row of the route table.
  struct RestHandler {
    std::string Route;
    std::string Method;
    Operation Handler;
    // The row also matches every path that begins with Route.
    bool AllowPrefix;
  };

  RestServer(std::shared_ptr<bridge::core::BridgeService> service,
             bridge::config::RestServerConfig conf, Timing timing = RestServerTiming(),
             HttpListenerLimits limits = HttpListenerLimits());
  // Stops the server if it still runs and waits for its tasks.
  ~RestServer();

  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Starts the serving task and returns at once. A listener that cannot be opened ends the
  // process with status 1.
  void Start();
  // Cancels the edits' link checks, lets running requests finish for up to the grace period,
  // then closes every connection and cancels what still runs; returns once the serving task
  // has ended, without waiting for the requests' own work. Safe to call from a request's task.
  void Stop();
  // Returns once the serving task has ended (after Stop).
  void Wait();
  // The port the server listens on once it is up; for tests that listen on port 0.
  std::optional<unsigned short> WaitForPort(std::chrono::milliseconds timeout);

  void ServeHTTP(ResponseWriter& w, const HttpRequest& r);
  bool HandleStaticContent(ResponseWriter& w, const HttpRequest& r);

  // Operations of the route table.
  void Status(ResponseWriter& w, const HttpRequest& r);
  void Restart(ResponseWriter& w, const HttpRequest& r);
  void GetAudioDevices(ResponseWriter& w, const HttpRequest& r);
  void AppendLinkHandler(ResponseWriter& w, const HttpRequest& r);
  void ProcessLegacyConfig(ResponseWriter& w, const HttpRequest& r);
  void SendReportToVocly(ResponseWriter& w, const HttpRequest& r);
  void GetConfigData(ResponseWriter& w, const HttpRequest& r);
  void GetConnector(ResponseWriter& w, const HttpRequest& r);
  void UpdateHandler(ResponseWriter& w, const HttpRequest& r);
  void AddHandler(ResponseWriter& w, const HttpRequest& r);
  void DeleteHandler(ResponseWriter& w, const HttpRequest& r);

  const std::vector<RestHandler>& Handlers() const { return handlers_; }
  bridge::core::BridgeService& Service() { return *service_; }
  const bridge::config::RestServerConfig& Config() const { return conf_; }

  // Holds this server's editing requests together with the restart that follows them.
  EditGate Edits;

 private:
  std::shared_ptr<bridge::core::BridgeService> service_;
  std::vector<RestHandler> handlers_;
  bridge::config::RestServerConfig conf_;
  Timing timing_;
  RequestGuard guard_;
  logging::Logger log_;
  std::unique_ptr<HttpListener> srv_;
  base::WaitGroup wg_;
  std::mutex mu_;
  std::optional<unsigned short> port_;
  std::condition_variable portCv_;
  // One Stop does the work; any other waits for it, so none touches the listener after the
  // destructor has released it.
  std::mutex stopMu_;
  bool stopped_ = false;
  std::jthread serving_;
};

std::shared_ptr<RestServer> NewRestServer(std::shared_ptr<bridge::core::BridgeService> service,
                                          bridge::config::RestServerConfig conf,
                                          RestServerTiming timing = RestServerTiming(),
                                          HttpListenerLimits limits = HttpListenerLimits());

// Writes the reply as JSON with "Content-Type: application/json" and its length, and flushes.
void SendReply(ResponseWriter& w, const Reply& reply, int status = 200);

struct PathIDs {
  std::string linkID;
  std::string connectorID;
  bool connectorNamed = false;
};

// "/links/<link>[/connectors/<connector>[/...]]"; any other path fails with "bad path".
base::Result<PathIDs> ExtractIDsFromPath(std::string_view path);

// True when the request comes from a loopback address.
bool IsLocalHostRequest(const HttpRequest& r);

// The content type of a console file by the path's ending; empty when the path is not one.
std::string_view StaticContentType(std::string_view path);

}  // namespace management
