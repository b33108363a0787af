#pragma once

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/error.h"
#include "base/pacer.h"
#include "base/reply.h"
#include "bridge/config/config_model.h"
#include "bridge/core/packet_reader.h"
#include "bridge/jps/client_state.h"
#include "bridge/jps/timing.h"
#include "log/logs.h"

namespace bridge::jps {

class SendSide;

// The parts of a JPS client that its tasks share. Owned by the client, which outlives every
// task it starts.
struct ClientCore {
  ClientCore(const config::JpsConfig& config, const Timing& timing, logging::Logger log,
             std::shared_ptr<core::PacketReader> reader, base::Pacer& pacer);

  // Stores code, error and the time as the last error; a real error is also logged.
  void logError(FaultCode code, const base::Error& err);

  const config::JpsConfig config;
  const Timing timing;
  const logging::Logger log;
  // Held here, never by a task, so no task ever drops the last reference to its own client.
  const std::shared_ptr<core::PacketReader> reader;
  // Runs the send ticks, keep-alives and play-out ticks of every connection.
  base::Pacer& pacer;
  ClientState state;

  const base::ChannelPtr<base::Reply<bool>> chClientStop = base::MakeChannel<base::Reply<bool>>();
  const base::ChannelPtr<base::Reply<bool>> chDisconnect = base::MakeChannel<base::Reply<bool>>();

  // The send side of the current connection, null between connections. WritePacket takes
  // it under the core's own lock and writes after releasing it.
  std::shared_ptr<SendSide> Sender();
  void SetSender(std::shared_ptr<SendSide> sender);

 private:
  std::mutex senderMu_;
  std::shared_ptr<SendSide> sender_;
};

}  // namespace bridge::jps
