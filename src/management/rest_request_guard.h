#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "management/rest_http.h"

// Keeps other web sites out of the management API. Reading stays open to every client, but a
// page from another site must not change anything through an operator's browser, and a name
// that an attacker points at this machine (DNS rebinding) must not reach it at all.
namespace management {

class RequestGuard {
 public:
  // ownNames: the host names this machine answers to besides its addresses and "localhost".
  explicit RequestGuard(std::vector<std::string> ownNames);

  // Why the request is refused, or empty when it may go on:
  // - a Host header that is not an address literal, "localhost" (or below it) or an own name;
  // - a state-changing request whose Origin is present and is not the origin it was sent to;
  // - a state-changing request with a body not declared "application/json", except where the
  //   body is a file (the legacy import), which the Origin rule already covers.
  std::string Refusal(const HttpRequest& r) const;

 private:
  bool allowedHost(std::string_view host) const;

  std::vector<std::string> names_;
};

// This machine's host name, in its full, first-label and ".local" forms, plus the host of the
// listen address when that is a name; lower-case.
std::vector<std::string> MachineNames(std::string_view listenAddress);

}  // namespace management
