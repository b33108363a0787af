#pragma once

#include <cstdint>
#include <string>

#include "bridge/core/client_status.h"

namespace bridge::vocly {

// Authorisation states; the numbers appear in log lines.
enum AuthState : int {
  authNotAuthorized = 0,
  authAuthorized = 1,
  // The server refused the credentials or the channel: no further connection attempts.
  authRejected = 2,
  // The account signed in elsewhere: the connector stops itself.
  authSignedInElsewhere = 3,
};

// The connection state of one connector for its whole life.
struct ClientState {
  int authState = authNotAuthorized;
  bool isOnline = false;
  bool isSending = false;
  bool isReceiving = false;
  // Unix seconds at which the current connection's client loop started; 0 when none.
  std::int64_t connectionStartTs = 0;
  core::LastError lastError;

  // Back to a fresh connection; the last error stays.
  void Reset() {
    authState = authNotAuthorized;
    isOnline = false;
    isSending = false;
    isReceiving = false;
    connectionStartTs = 0;
  }
};

// The record with its field names, for log lines.
std::string describeState(const ClientState& state);

}  // namespace bridge::vocly
