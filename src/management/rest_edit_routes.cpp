/*
 * Handles the HTTP requests that add, rename, update and delete links and connectors, and reads
 * one connector back. Each editing handler first passes the server's EditGate, takes the
 * process-wide editing turn and reloads the configuration from disk. It then applies its change,
 * answers and leaves the gate. The request that leaves last after any successful edit of the batch
 * stops the service and the server. Requests turned away by the gate get a "restarting" answer
 * instead of editing.
 */
#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <utility>

#include "bridge/config/app_configuration.h"
#include "bridge/config/config_codec.h"
#include "bridge/config/config_editing.h"
#include "bridge/config/config_validation.h"
#include "bridge/config/name_limits.h"
#include "bridge/core/bridge_service.h"
#include "bridge/core/link_check.h"
#include "config/json_text.h"
#include "management/rest_server.h"

// The routes that edit links and connectors in the configuration file. Each edit loads the
// file afresh, changes it and writes it back under the process-wide editing turn; the bridge
// then restarts so that it runs what the file says.
namespace management {

namespace {

constexpr std::string_view kRestarting = "The bridge is restarting; try again";

// The plain-text failure of an edit, or success when status is 0.
struct EditOutcome {
  int status = 0;
  std::string message;

  bool ok() const { return status == 0; }
};

EditOutcome failure(int status, std::string_view prefix, const base::Error& err) {
  return EditOutcome{status, std::string(prefix) + err.message()};
}

using Edit = std::function<EditOutcome(bridge::config::AppConfiguration& configuration,
                                       const std::string& path)>;

// Ends the generation for a request whose answer has been sent already.
void restartAfterAnswer(RestServer& server) {
  // Both calls run after the reply has been written, so the client has its answer before the
  // service and the server stop.
  server.Service().Stop(base::Error{});
  server.Stop();
}

// Runs one edit under the server's gate and the editing turn, answers, and restarts the bridge
// once the last edit of the batch has answered. loadFailure is the answer's text when the
// configuration cannot be loaded; withLoadError appends the error's text to it.
void runEdit(RestServer& server, ResponseWriter& w, const logging::Logger& log,
             std::string_view loadFailure, bool withLoadError, const Edit& edit) {
  // A closed gate answers 503 and skips Leave, because the request never counted as inside.
  if (!server.Edits.Enter()) {
    HttpError(w, kRestarting, 503);
    return;
  }
  EditOutcome outcome;
  {
    // The turn covers only loading and the edit, and ends with this block before the answer is
    // written, so a slow client does not hold up other edits.
    auto turn = bridge::config::AcquireEditTurn();
    bridge::config::LoadedConfiguration loaded = bridge::config::NewAppConfiguration(log);
    if (loaded.error) {
      outcome = withLoadError ? failure(500, loadFailure, loaded.error)
                              : EditOutcome{500, std::string(loadFailure)};
    } else {
      outcome = edit(loaded.configuration, server.Service().ConfigFilePath);
    }
  }
  if (outcome.ok()) {
    SendReply(w, Reply{"ok", "", std::nullopt});
  } else {
    HttpError(w, outcome.message, outcome.status);
    // The error answer is flushed before Leave, which may go on to stop the server.
    w.Flush();
  }
  // Only a successful edit asks for a restart. Even a failed request, if it leaves last, triggers
  // the restart when an earlier request of the batch succeeded.
  if (server.Edits.Leave(outcome.ok()))
    restartAfterAnswer(server);
}

// The body of PUT /links/L: {"name": "..."}.
base::Result<std::string> decodeLinkName(std::string_view body) {
  // The JSON null, {} and {"name": null} all yield an empty name; {"name": 5} and [] are refused.
  auto parsed = config::ParseJson(body);
  if (!parsed)
    return parsed.error();
  if (parsed->is_null())
    return std::string();
  if (!parsed->is_object())
    return base::Error("the link payload must be a JSON object");
  const boost::json::value* name = bridge::config::FindConfigMember(parsed->get_object(), "name");
  if (name == nullptr || name->is_null())
    return std::string();
  if (!name->is_string())
    return base::Error("the link payload's \"name\" must be a text");
  return std::string(name->get_string());
}

// Answers 400 to a body that names a link or connector too long; true when it did.
bool refusedLongName(ResponseWriter& w, std::string_view body) {
  // Name lengths are checked on the raw body before any route lookup or gate entry, so an overlong
  // name gets 400 even while the bridge is restarting.
  const base::Error err = bridge::config::CheckNameLengths(body);
  if (err)
    HttpError(w, "Bad request: " + err.message(), 400);
  return static_cast<bool>(err);
}

std::string connectorResponse(const bridge::config::ConnectorConfig& connector,
                              const std::string& linkID) {
  boost::json::object out;
  // For link "L1" the text is {"connector":{...},"status":"ok","linkID":"L1"} followed by a line
  // feed; keys keep the order of insertion.
  out["connector"] = bridge::config::ToJson(bridge::config::MaskConnectorSecrets(connector));
  out["status"] = "ok";
  if (!linkID.empty())
    out["linkID"] = linkID;
  return config::WriteJson(out, config::JsonStyle::kCompact) + "\n";
}

}  // namespace

// Answers through Reply rather than HTTP status codes, also when restarting. An empty body skips
// loading, answers "ok" and, with err empty, counts as a change in Leave.
void RestServer::AppendLinkHandler(ResponseWriter& w, const HttpRequest& r) {
  if (refusedLongName(w, r.body))
    return;
  if (!Edits.Enter()) {
    SendReply(w, Reply{"", std::string(kRestarting), std::nullopt});
    return;
  }
  base::Error err;
  if (!r.body.empty()) {
    auto turn = bridge::config::AcquireEditTurn();
    bridge::config::LoadedConfiguration loaded = bridge::config::NewAppConfiguration(log_);
    err = loaded.error;
    if (!err)
      err = bridge::config::AddNewLinkToConfig(
          loaded.configuration, r.body, [this](bridge::config::LinkConfig& link) {
            // The link check receives the gate's stop token, so a generation that ends during a
            // slow connector check can cut the check short.
            return bridge::core::checkLinkConnectors(
                link, service_->Version, bridge::core::LinkCheckTiming(), Edits.WorkCancelled());
          });
    if (!err)
      err =
          bridge::config::writeUpdatedConfigToFile(loaded.configuration, service_->ConfigFilePath);
  }
  if (err) {
    SendReply(w, Reply{"", err.message(), std::nullopt});
  } else {
    SendReply(w, Reply{"ok", "", std::nullopt});
  }
  if (Edits.Leave(!err))
    restartAfterAnswer(*this);
}

void RestServer::GetConnector(ResponseWriter& w, const HttpRequest& r) {
  auto ids = ExtractIDsFromPath(r.path);
  // A path without a connector id is a 404 here, while the edit routes accept such a path as
  // naming a link.
  if (!ids || ids->connectorID.empty()) {
    HttpError(w, "Bad route", 404);
    return;
  }
  bridge::config::LoadedConfiguration loaded = bridge::config::NewAppConfiguration(log_);
  if (loaded.error) {
    HttpError(w, "Resource not found", 500);
    return;
  }
  auto connector =
      bridge::config::GetConnectorByID(loaded.configuration, ids->linkID, ids->connectorID);
  if (!connector) {
    HttpError(w, "Connector not found: " + connector.error().message(), 404);
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(connectorResponse(*connector, ids->linkID));
}

void RestServer::AddHandler(ResponseWriter& w, const HttpRequest& r) {
  if (refusedLongName(w, r.body))
    return;
  auto ids = ExtractIDsFromPath(r.path);
  if (!ids) {
    HttpError(w, "Bad route", 404);
    return;
  }
  runEdit(*this, w, log_, "Resource not found: ", true,
          [&](bridge::config::AppConfiguration& configuration, const std::string& path) {
            if (auto err = bridge::config::AddNewConnectorToConfig(configuration, r.body,
                                                                   ids->linkID, path))
              return failure(500, "Failed to create connector: ", err);
            return EditOutcome{};
          });
}

void RestServer::UpdateHandler(ResponseWriter& w, const HttpRequest& r) {
  if (refusedLongName(w, r.body))
    return;
  auto ids = ExtractIDsFromPath(r.path);
  if (!ids) {
    HttpError(w, "Bad route", 404);
    return;
  }
  runEdit(*this, w, log_, "Resource not found", false,
          [&](bridge::config::AppConfiguration& configuration, const std::string& path) {
            // connectorNamed chooses the target: a connector path updates that connector from the
            // body; otherwise the body only renames the link.
            if (ids->connectorNamed) {
              if (auto err = bridge::config::UpdateConnector(configuration, r.body, ids->linkID,
                                                             ids->connectorID, path))
                return failure(500, "Failed to update connector: ", err);
              return EditOutcome{};
            }
            auto name = decodeLinkName(r.body);
            // A malformed name payload is the only 400 among the edit outcomes; failures inside
            // the configuration calls answer 500.
            if (!name)
              return failure(400, "Bad request: ", name.error());
            if (auto err = bridge::config::UpdateLinkName(configuration, ids->linkID, *name, path))
              return failure(500, "Failed to update link: ", err);
            return EditOutcome{};
          });
}

void RestServer::DeleteHandler(ResponseWriter& w, const HttpRequest& r) {
  auto ids = ExtractIDsFromPath(r.path);
  if (!ids) {
    HttpError(w, "Bad route", 404);
    return;
  }
  runEdit(*this, w, log_, "Resource not found", false,
          [&](bridge::config::AppConfiguration& configuration, const std::string& path) {
            if (ids->connectorNamed) {
              if (auto err = bridge::config::RemoveConnectorFromConfig(configuration, ids->linkID,
                                                                       ids->connectorID, path))
                return failure(500, "Failed to delete connector: ", err);
              return EditOutcome{};
            }
            if (auto err = bridge::config::RemoveLinkFromConfig(configuration, ids->linkID, path))
              return failure(500, "Failed to delete link: ", err);
            return EditOutcome{};
          });
}

}  // namespace management
