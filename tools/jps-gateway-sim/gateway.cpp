/*
 * Runs one simulated gateway on a UDP socket, with every wait and receive handled through the
 * io_context passed in. Start binds and begins two loops: receive, which reports each datagram
 * until the socket closes, and the keep-alive timer. Play hands a packet list to a second timer,
 * fixed to absolute times 100 ms apart, whose sendPacket puts a COR header on each payload and
 * ends through StopPlaying. All outgoing bytes pass through send, where the silent and vanished
 * flags drop them.
 */
#include "gateway.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "bridge/jps/g711.h"
#include "sim_output.h"

namespace jps_gateway_sim {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::chrono::milliseconds kPacketPeriod{100};
constexpr std::size_t kHeaderLen = 8;

// IPv6 addresses are bracketed so the port stays readable, as in [::1]:1221.
std::string text(const udp::endpoint& ep) {
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

}  // namespace

Gateway::Gateway(asio::io_context& io, int index, udp::endpoint listen, udp::endpoint peer,
                 std::chrono::milliseconds keepalive)
    : io_(io),
      index_(index),
      listen_(std::move(listen)),
      peer_(std::move(peer)),
      keepalive_(keepalive),
      socket_(io),
      keepaliveTimer_(io),
      packetTimer_(io) {}

bool Gateway::Start(std::string& error) {
  boost::system::error_code ec;
  socket_.open(listen_.protocol(), ec);
  if (!ec) {
    socket_.bind(listen_, ec);
  }
  if (ec) {
    error = "cannot bind " + text(listen_) + ": " + ec.message();
    socket_.close(ec);
    return false;
  }
  vanished_ = false;
  emit({{"event", "listening"}, {"gw", index_}, {"listen", text(listen_)}, {"peer", text(peer_)}});
  receive();
  scheduleKeepalive();
  return true;
}

void Gateway::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), sender_, [this](boost::system::error_code ec, std::size_t n) {
        // Closing the socket (Vanish or Close) ends this loop; Start after a return begins a new
        // one.
        if (ec == asio::error::operation_aborted || !socket_.is_open()) {
          return;
        }
        if (!ec) {
          ++received_;
          boost::json::object event{
              {"event", "recv"}, {"gw", index_}, {"from", text(sender_)}, {"len", n}};
          if (n >= 5) {
            event["num"] = buffer_[0];
            event["vocoder"] = buffer_[1];
            event["frames"] = buffer_[3];
            event["status"] = buffer_[4];
          }
          if (n > kHeaderLen) {
            int level = 0;
            // The peak absolute decoded value over the bytes after the 8-byte header.
            for (std::size_t i = kHeaderLen; i < n; ++i) {
              level = std::max(level, std::abs(int{bridge::jps::DecodeMulaw(buffer_[i])}));
            }
            event["level"] = level;
          }
          emitRecv(std::move(event));
        }
        // Errors (a refusal reported for an earlier datagram) are not the gateway's concern.
        receive();
      });
}

void Gateway::scheduleKeepalive() {
  // Cancelling first keeps a single chain of waits: the old wait ends with an error and returns,
  // so SetKeepalive and StopPlaying restart the period from now. A period of 0 or less leaves no
  // timer running.
  keepaliveTimer_.cancel();
  if (keepalive_.count() <= 0) {
    return;
  }
  keepaliveTimer_.expires_after(keepalive_);
  keepaliveTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) {
      return;
    }
    // While a message plays the timer keeps running but sends nothing.
    if (playing_.empty()) {
      send(header(false));
    }
    scheduleKeepalive();
  });
}

std::vector<std::uint8_t> Gateway::header(bool cor) {
  std::vector<std::uint8_t> bytes(kHeaderLen, 0);
  // The number wraps after 255 and advances even when send then drops the packet.
  bytes[0] = packetNum_++;
  bytes[1] = 5;
  if (cor) {
    bytes[3] = 5;
    bytes[4] = 0x01;
  }
  return bytes;
}

void Gateway::send(const std::vector<std::uint8_t>& bytes) {
  if (silent_ || vanished_) {
    return;
  }
  boost::system::error_code ec;
  // A blocking send; a failure is not reported, and only successes are counted.
  socket_.send_to(asio::buffer(bytes), peer_, 0, ec);
  if (!ec) {
    ++sent_;
  }
}

void Gateway::Play(std::vector<Payload> packets, bool loop, const std::string& what) {
  if (packets.empty()) {
    return;
  }
  // A Play during playback swaps the packets into the running timer chain, keeping its 100 ms
  // cadence and arming no new first_sent report.
  const bool wasPlaying = !playing_.empty();
  playing_ = std::move(packets);
  playIndex_ = 0;
  loop_ = loop;
  emit({{"event", "play_start"}, {"gw", index_}, {"what", what}, {"packets", playing_.size()}});
  if (!wasPlaying) {
    firstPacketPending_ = true;
    nextPacketAt_ = Clock::now();
    schedulePacket();
  }
}

void Gateway::schedulePacket() {
  // An absolute schedule: a late wake-up does not shift the packets after it.
  packetTimer_.expires_at(nextPacketAt_);
  packetTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) {
      sendPacket();
    }
  });
}

void Gateway::sendPacket() {
  if (playing_.empty()) {
    return;
  }
  if (playIndex_ >= playing_.size()) {
    // A three-packet message sends audio at 0, 100 and 200 ms and the COR-clear packet at 300 ms.
    if (loop_) {
      playIndex_ = 0;
    } else {
      StopPlaying();
      return;
    }
  }
  auto bytes = header(true);
  bytes.insert(bytes.end(), playing_[playIndex_].begin(), playing_[playIndex_].end());
  ++playIndex_;
  send(bytes);
  // While silent or vanished, the report waits for the first packet that is not dropped.
  if (firstPacketPending_ && !silent_ && !vanished_) {
    // Stamped after the send, so a latency measured from here is never too long.
    firstPacketPending_ = false;
    emit({{"event", "first_sent"}, {"gw", index_}});
  }
  nextPacketAt_ += kPacketPeriod;
  schedulePacket();
}

void Gateway::StopPlaying() {
  if (playing_.empty()) {
    return;
  }
  packetTimer_.cancel();
  playing_.clear();
  // The end of the message: a full-size packet with COR clear and a silent payload.
  auto bytes = header(false);
  // The end packet is 808 bytes: the header with byte 3 set as in audio packets, then 800 silence
  // codes.
  bytes[3] = 5;
  bytes.insert(bytes.end(), kPayloadLen, encodeSample(0));
  send(bytes);
  emit({{"event", "play_done"}, {"gw", index_}});
  // Keep-alives resume one full period after the end packet.
  scheduleKeepalive();
}

void Gateway::SetSilent(bool silent) {
  silent_ = silent;
  emit({{"event", silent ? "silent" : "resumed"}, {"gw", index_}});
}

void Gateway::Vanish() {
  if (vanished_) {
    return;
  }
  boost::system::error_code ec;
  // Closing aborts the pending receive, so the peer's datagrams find no socket.
  socket_.close(ec);
  vanished_ = true;
  emit({{"event", "vanished"}, {"gw", index_}});
}

bool Gateway::Return(std::string& error) {
  if (!vanished_) {
    return true;
  }
  // Start reopens the socket, clears vanished_ only on success, and restarts the receive and
  // keep-alive loops.
  if (!Start(error)) {
    return false;
  }
  emit({{"event", "returned"}, {"gw", index_}});
  return true;
}

void Gateway::SetKeepalive(std::chrono::milliseconds period) {
  keepalive_ = period;
  scheduleKeepalive();
}

void Gateway::SendRaw(const std::vector<std::uint8_t>& bytes) {
  send(bytes);
}

void Gateway::ReportStats() {
  emit({{"event", "stats"},
        {"gw", index_},
        {"received", received_},
        {"sent", sent_},
        {"playing", !playing_.empty()},
        {"silent", silent_},
        {"vanished", vanished_}});
}

// Leaves no wait or receive of this gateway pending on the io_context.
void Gateway::Close() {
  boost::system::error_code ec;
  keepaliveTimer_.cancel();
  packetTimer_.cancel();
  socket_.close(ec);
}

}  // namespace jps_gateway_sim
