/*
 * Formats a ClientState as one brace-delimited line of field names and values. Prints <nil> when
 * there is no last error, and the error time as whole seconds since its clock's epoch.
 */
#include "bridge/vocly/client_state.h"

#include <fmt/format.h>

namespace bridge::vocly {

std::string describeState(const ClientState& state) {
  const auto& e = state.lastError;
  return fmt::format(
      "{{authState:{} isOnline:{} isSending:{} isReceiving:{} connectionStartTs:{} "
      "lastError:{{Code:{} Err:{} Time:{}}}}}",
      state.authState, state.isOnline, state.isSending, state.isReceiving, state.connectionStartTs,
      e.Code, e.Err ? e.Err.message() : "<nil>",
      std::chrono::duration_cast<std::chrono::seconds>(e.Time.time_since_epoch()).count());
}

}  // namespace bridge::vocly
