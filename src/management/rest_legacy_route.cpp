#include "bridge/config/legacy_import.h"
#include "management/rest_server.h"

namespace management {

// Converts a legacy client file into a link and hands it back; nothing is stored: the console
// shows the link and posts it to the link-appending route.
void RestServer::ProcessLegacyConfig(ResponseWriter& w, const HttpRequest& r) {
  if (r.body.empty()) {
    SendReply(w, Reply{"ok", "", std::nullopt});
    return;
  }
  auto link = bridge::config::ConvertLegacyConfig(r.body);
  if (!link) {
    log_.Println("Failed to process legacy config:", link.error().message());
    SendReply(w, Reply{"", link.error().message(), std::nullopt});
    return;
  }
  SendReply(w, Reply{"ok", "", std::move(*link)});
}

}  // namespace management
