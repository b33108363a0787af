/*
 * Sets up the state that a JPS client's tasks share: the constructor copies config and timing,
 * moves in the log and reader, and binds the bridge's pacer by reference.
 */
#include "bridge/jps/client_core.h"

#include <utility>

namespace bridge::jps {

ClientCore::ClientCore(const config::JpsConfig& config, const Timing& timing, logging::Logger log,
                       std::shared_ptr<core::PacketReader> reader, base::Pacer& pacer)
    : config(config),
      timing(timing),
      log(std::move(log)),
      reader(std::move(reader)),
      pacer(pacer) {}

// The code, error and time are stored even for kNone, so a successful connection can overwrite an
// older fault.
void ClientCore::logError(FaultCode code, const base::Error& err) {
  state.SetLastError(code, err);
  if (code != FaultCode::kNone && err) {
    log.Error(err.message(), " : ", CodeOf(code));
  }
}

// Hands out a copy of the pointer, so the send side stays alive for the caller even if SetSender
// swaps or clears it afterwards.
std::shared_ptr<SendSide> ClientCore::Sender() {
  std::lock_guard lock(senderMu_);
  return sender_;
}

void ClientCore::SetSender(std::shared_ptr<SendSide> sender) {
  std::lock_guard lock(senderMu_);
  sender_ = std::move(sender);
}

}  // namespace bridge::jps
