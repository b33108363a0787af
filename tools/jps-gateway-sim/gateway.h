#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_source.h"

namespace jps_gateway_sim {

// One simulated JPS gateway: a UDP socket on its own address that talks to one bridge
// connector. It sends keep-alives while idle, plays messages as COR-flagged 808-byte packets
// every 100 ms ending with a COR-clear packet, and reports every datagram it receives.
class Gateway {
 public:
  Gateway(boost::asio::io_context& io, int index, boost::asio::ip::udp::endpoint listen,
          boost::asio::ip::udp::endpoint peer, std::chrono::milliseconds keepalive);

  // Binds the socket and starts receiving and keep-alives; false with error text on failure.
  bool Start(std::string& error);

  // Plays packets as one message; with loop the packets repeat until Stop.
  void Play(std::vector<Payload> packets, bool loop, const std::string& what);
  // Ends the message being played with a COR-clear packet.
  void StopPlaying();
  // Silent: sends nothing (no keep-alives, no audio) until Resume.
  void SetSilent(bool silent);
  // Vanished: the socket is closed, so the bridge's datagrams are refused, until Return.
  void Vanish();
  bool Return(std::string& error);
  void SetKeepalive(std::chrono::milliseconds period);
  void SendRaw(const std::vector<std::uint8_t>& bytes);
  void ReportStats();
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  void receive();
  void scheduleKeepalive();
  void schedulePacket();
  void sendPacket();
  void send(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> header(bool cor);

  boost::asio::io_context& io_;
  const int index_;
  const boost::asio::ip::udp::endpoint listen_;
  const boost::asio::ip::udp::endpoint peer_;
  std::chrono::milliseconds keepalive_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer keepaliveTimer_;
  boost::asio::steady_timer packetTimer_;
  std::array<std::uint8_t, 2048> buffer_{};
  boost::asio::ip::udp::endpoint sender_;

  std::uint8_t packetNum_ = 0;
  bool silent_ = false;
  bool vanished_ = false;
  std::vector<Payload> playing_;
  std::size_t playIndex_ = 0;
  bool loop_ = false;
  bool firstPacketPending_ = false;
  Clock::time_point nextPacketAt_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace jps_gateway_sim
