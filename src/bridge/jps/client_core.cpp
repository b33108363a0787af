#include "bridge/jps/client_core.h"

#include <utility>

namespace bridge::jps {

ClientCore::ClientCore(const config::JpsConfig& config, const Timing& timing, logging::Logger log,
                       std::shared_ptr<core::PacketReader> reader)
    : config(config), timing(timing), log(std::move(log)), reader(std::move(reader)) {}

void ClientCore::logError(FaultCode code, const base::Error& err) {
  state.SetLastError(code, err);
  if (code != FaultCode::kNone && err) {
    log.Error(err.message(), " : ", CodeOf(code));
  }
}

base::ChannelPtr<base::Unit> ClientCore::WriterGone() {
  std::lock_guard lock(writerMu_);
  return writerGone_;
}

void ClientCore::SetWriterGone(base::ChannelPtr<base::Unit> gone) {
  std::lock_guard lock(writerMu_);
  writerGone_ = std::move(gone);
}

}  // namespace bridge::jps
