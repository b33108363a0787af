#pragma once

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/error.h"
#include "base/reply.h"
#include "bridge/config/config_model.h"
#include "bridge/core/packet_reader.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/client_state.h"
#include "bridge/jps/timing.h"
#include "log/logs.h"

namespace bridge::jps {

// A packet handed from WritePacket to the write task, with the queue for its answer.
struct PacketWrite {
  base::Reply<base::Error> chResult;
  core::PcmPacketPtr pcmPacket;  // null: the link's message has ended
};

// The parts of a JPS client that its tasks share. Owned by the client, which outlives every
// task it starts.
struct ClientCore {
  ClientCore(const config::JpsConfig& config, const Timing& timing, logging::Logger log,
             std::shared_ptr<core::PacketReader> reader);

  // Stores code, error and the time as the last error; a real error is also logged.
  void logError(FaultCode code, const base::Error& err);

  const config::JpsConfig config;
  const Timing timing;
  const logging::Logger log;
  // Held here, never by a task, so no task ever drops the last reference to its own client.
  const std::shared_ptr<core::PacketReader> reader;
  ClientState state;

  const base::ChannelPtr<PacketWrite> chWrite = base::MakeChannel<PacketWrite>();
  const base::ChannelPtr<base::Reply<bool>> chClientStop = base::MakeChannel<base::Reply<bool>>();
  const base::ChannelPtr<base::Reply<bool>> chDisconnect = base::MakeChannel<base::Reply<bool>>();

  // Closed when the current connection's write task ends, so that a hand-over that nobody
  // will take any more gives up instead of waiting for the next connection.
  base::ChannelPtr<base::Unit> WriterGone();
  void SetWriterGone(base::ChannelPtr<base::Unit> gone);

 private:
  std::mutex writerMu_;
  base::ChannelPtr<base::Unit> writerGone_;
};

}  // namespace bridge::jps
