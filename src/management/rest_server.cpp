/*
 * Serves the web console's embedded files and the JSON management API over one HTTP listener that
 * runs on its own thread. Every request passes the RequestGuard first, then the static-file
 * lookup, then a scan of the route table in which the first row with a matching method and path
 * wins. Start launches the serving thread, which records the bound port for WaitForPort. Stop
 * shuts the listener down once, and a WaitGroup lets Stop and Wait block until that thread is
 * done.
 */
#include "management/rest_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <utility>

#include "bridge/config/config_codec.h"
#include "bridge/core/bridge_service.h"
#include "config/json_text.h"
#include "management/rest_embedded_files.h"
#include "management/rest_listener.h"

namespace management {

namespace {

// Takes the place of the log and config file paths in a status sent to a client that is not on a
// loopback address.
constexpr std::string_view kHiddenPath = "Hidden for remote request";

bool hasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

boost::json::value bridgeStatusJson(const bridge::core::BridgeStatus& status) {
  boost::json::object out;
  out["log_file"] = status.log_file;
  out["config_file"] = status.config_file;
  out["app_version"] = status.app_version;
  boost::json::array links;
  for (const auto& link : status.links)
    links.push_back(boost::json::value_from(link));
  out["links"] = std::move(links);
  return out;
}

boost::json::array stringArray(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items)
    out.emplace_back(item);
  return out;
}

}  // namespace

std::string_view StaticContentType(std::string_view path) {
  // The first matching ending wins. Only ".htm" is listed, so "page.html" gets no type and goes on
  // to the route table.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ending, type] : kTypes) {
    if (hasSuffix(path, ending))
      return type;
  }
  return {};
}

void SendReply(ResponseWriter& w, const Reply& reply, int status) {
  boost::json::object out;
  if (!reply.status.empty())
    out["status"] = reply.status;
  if (!reply.error.empty())
    out["error"] = reply.error;
  if (reply.link)
    out["link"] = bridge::config::ToJson(*reply.link);
  // Members left empty are absent: Reply{"ok", "", nullopt} becomes {"status":"ok"}.
  std::string body = config::WriteJson(out, config::JsonStyle::kCompact);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
  w.Flush();
}

base::Result<PathIDs> ExtractIDsFromPath(std::string_view path) {
  // Splits on every '/' and keeps empty pieces: "/links/a/connectors/b" gives "", "links", "a",
  // "connectors", "b". The link id is therefore the third piece and the connector id the fifth.
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  if (pieces.size() < 3 || pieces[1] != "links")
    return base::Error("bad path");
  PathIDs ids;
  ids.linkID = std::string(pieces[2]);
  if (pieces.size() >= 5 && pieces[3] == "connectors") {
    ids.connectorID = std::string(pieces[4]);
    ids.connectorNamed = true;
  }
  return ids;
}

bool IsLocalHostRequest(const HttpRequest& r) {
  const auto colon = r.remoteAddr.rfind(':');
  if (colon == std::string::npos)
    return false;
  std::string host = r.remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Routes are tried in this order, and the "/links/" rows accept any deeper path and pick their
// operation by method alone. guard_ can read conf_.listen_address because conf_ is declared before
// guard_ in the class.
RestServer::RestServer(std::shared_ptr<bridge::core::BridgeService> service,
                       bridge::config::RestServerConfig conf, Timing timing,
                       HttpListenerLimits limits)
    : service_(std::move(service)),
      handlers_{
          {"/status", "GET", &RestServer::Status, false},
          {"/restart", "PUT", &RestServer::Restart, false},
          {"/config/link", "POST", &RestServer::AppendLinkHandler, false},
          {"/config/legacy", "POST", &RestServer::ProcessLegacyConfig, false},
          {"/reports", "POST", &RestServer::SendReportToVocly, false},
          {"/config", "GET", &RestServer::GetConfigData, false},
          {"/devices", "GET", &RestServer::GetAudioDevices, false},
          {"/links/", "GET", &RestServer::GetConnector, true},
          {"/links/", "PUT", &RestServer::UpdateHandler, true},
          {"/links/", "POST", &RestServer::AddHandler, true},
          {"/links/", "DELETE", &RestServer::DeleteHandler, true},
      },
      conf_(std::move(conf)),
      timing_(timing),
      guard_(MachineNames(conf_.listen_address)),
      log_(logging::NewLogger("REST")),
      srv_(std::make_unique<HttpListener>(
          [this](ResponseWriter& w, const HttpRequest& r) {
            // An exception from any operation is logged and answered with status 500, instead of
            // escaping into the listener.
            try {
              ServeHTTP(w, r);
            } catch (const std::exception& e) {
              log_.Println("Request failed:", e.what());
              HttpError(w, "Internal error", 500);
            }
          },
          timing.listener, limits)) {
  // Balanced by the Done at the end of the serving thread; Stop and Wait block until then.
  wg_.Add(1);
}

RestServer::~RestServer() {
  // Stop runs only when Start created the serving thread. The listener is released last, after
  // that thread has been joined.
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = serving_.joinable();
  }
  if (started)
    Stop();
  if (serving_.joinable())
    serving_.join();
  srv_.reset();
}

void RestServer::Start() {
  std::lock_guard lock(mu_);
  // The thread's own lock on mu_ for port_ waits until this assignment is done and Start has
  // returned.
  serving_ = std::jthread([this] {
    log_.Println("Management server is starting on", conf_.listen_address);
    if (auto err = srv_->Listen(conf_.listen_address))
      log_.Fatal("Failed to start management server:", err.message());
    {
      std::lock_guard portLock(mu_);
      port_ = srv_->Port();
    }
    // Wakes WaitForPort callers as soon as the port is known, before Serve starts blocking.
    portCv_.notify_all();
    srv_->Serve();
    wg_.Done();
    log_.Print("Management server is closed");
  });
}

void RestServer::Stop() {
  // A link check would hold its request (and so the restart) for up to its whole length.
  Edits.CancelWork();
  {
    std::lock_guard lock(stopMu_);
    // Only the first call shuts down, and a shutdown that does not finish within shutdownGrace is
    // followed by Close. Later calls go straight to waiting.
    if (!stopped_) {
      if (!srv_->Shutdown(timing_.shutdownGrace))
        srv_->Close();
      stopped_ = true;
    }
  }
  wg_.Wait();
}

void RestServer::Wait() {
  wg_.Wait();
}

std::optional<unsigned short> RestServer::WaitForPort(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns empty when the timeout passes before the serving thread has recorded a port.
  portCv_.wait_for(lock, timeout, [this] { return port_.has_value(); });
  return port_;
}

void RestServer::ServeHTTP(ResponseWriter& w, const HttpRequest& r) {
  // Checked before static files, so console files are refused too when the Host is foreign.
  if (std::string refusal = guard_.Refusal(r); !refusal.empty()) {
    SendReply(w, Reply{"", std::move(refusal), std::nullopt}, 403);
    return;
  }
  if (HandleStaticContent(w, r))
    return;
  // Added only to API answers, since static files have returned before this point.
  w.AddHeader("Access-Control-Allow-Origin", "*");
  for (const auto& row : handlers_) {
    if (r.method != row.Method)
      continue;
    if (r.path == row.Route || (row.AllowPrefix && r.path.starts_with(row.Route))) {
      (this->*row.Handler)(w, r);
      return;
    }
  }
  // An unmatched method or path gets status 200 with the error "Not supported".
  SendReply(w, Reply{"", "Not supported", std::nullopt});
}

bool RestServer::HandleStaticContent(ResponseWriter& w, const HttpRequest& r) {
  // Example: "/" is read from "rest_server_status/index.htm" in the embedded tree.
  const std::string path = r.path == "/" ? "/index.htm" : r.path;
  const std::string_view type = StaticContentType(path);
  if (type.empty())
    return false;
  auto content = EmbeddedFileTree(WebConsoleFiles()).ReadFile("rest_server_status" + path);
  if (!content) {
    // Plain text: the error names the requested path, which must never become markup.
    HttpError(w, content.error().message(), 404);
    return true;
  }
  w.SetHeader("Content-Type", std::string(type));
  w.WriteHeader(200);
  w.Write(*content);
  return true;
}

void RestServer::Status(ResponseWriter& w, const HttpRequest& r) {
  bridge::core::BridgeStatus status = service_->Status();
  if (!IsLocalHostRequest(r)) {
    status.log_file = kHiddenPath;
    status.config_file = kHiddenPath;
  }
  std::string body;
  try {
    body = config::WriteJson(bridgeStatusJson(status), config::JsonStyle::kCompact);
  } catch (const std::exception&) {
    SendReply(w, Reply{"", "Internal error", std::nullopt});
    return;
  }
  w.WriteHeader(200);
  w.Write(body);
}

void RestServer::Restart(ResponseWriter& w, const HttpRequest&) {
  // Through the edit gate like an edit: edits still running answer first and the last of them
  // restarts; once a restart has begun no later edit can reach the file. A link check still
  // running is cancelled rather than waited for.
  Edits.CancelWork();
  // Leave is called only when Enter succeeded, and restartNow is true only when both calls return
  // true.
  const bool restartNow = Edits.Enter() && Edits.Leave(true);
  if (restartNow)
    service_->Stop(base::Error{});
  // The answer is sent before Stop closes the connections, so the client that asked still receives
  // its "ok".
  SendReply(w, Reply{"ok", "", std::nullopt});
  if (restartNow)
    Stop();
}

void RestServer::GetAudioDevices(ResponseWriter& w, const HttpRequest&) {
  auto [playbacks, captures] = service_->GetAudioDevices();
  boost::json::object out;
  // An empty device list leaves its member out, while "status" is always "ok".
  if (!playbacks.empty())
    out["playbackDevices"] = stringArray(playbacks);
  if (!captures.empty())
    out["captureDevices"] = stringArray(captures);
  out["status"] = "ok";
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(config::WriteJson(out, config::JsonStyle::kCompact) + "\n");
}

std::shared_ptr<RestServer> NewRestServer(std::shared_ptr<bridge::core::BridgeService> service,
                                          bridge::config::RestServerConfig conf,
                                          RestServer::Timing timing, HttpListenerLimits limits) {
  return std::make_shared<RestServer>(std::move(service), std::move(conf), timing, limits);
}

}  // namespace management
