/*
 * Builds one direction's state of a JPS connection, sizing its jitter buffer from the configured
 * jitter_buffer_size.
 */
#include "bridge/jps/context.h"

#include <utility>

namespace bridge::jps {

Context::Context(const config::JpsConfig& config, const Timing& timing, ClientState& state,
                 logging::Logger log, std::shared_ptr<UdpSocket> connection)
    : config(config),
      timing(timing),
      state(state),
      log(std::move(log)),
      connection(std::move(connection)),
      jitterBuffer(config.jitter_buffer_size) {}

// Config, socket and state stay as they are, so the context serves the connection's next message.
void Context::Reset() {
  jitterBuffer.Reset();
  packetNum = 0;
  isDequeueing = false;
  endPending = false;
}

}  // namespace bridge::jps
