#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/timing.h"
#include "bridge/jps/udp_socket.h"
#include "log/logs.h"
#include "support/capturing_sink.h"
#include "support/fake_client.h"
#include "support/wait_until.h"

namespace bridge::jps::testing {

using namespace std::chrono_literals;

using core::testing::FakeClient;
using testsupport::CapturingSink;
using testsupport::WaitUntil;

// A loopback port that was free a moment ago.
inline std::uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code error;
  socket.open(boost::asio::ip::udp::v4(), error);
  if (!error)
    socket.bind({boost::asio::ip::address_v4::loopback(), 0}, error);
  const auto local = error ? boost::asio::ip::udp::endpoint{} : socket.local_endpoint(error);
  return error ? 0 : local.port();
}

// Timing scaled down so that whole messages and time-outs pass in a few hundred ms.
inline Timing ScaledTiming() {
  Timing t;
  t.timeoutDuration = 1000ms;
  t.packetDuration = 20ms;
  t.receiveTick = 4ms;
  t.keepaliveDuration = 100ms;
  t.probeDuration = 300ms;
  t.reconnectDelay = 50ms;
  t.backoffUnit = 50ms;
  return t;
}

// One datagram as the gateway saw it.
struct Received {
  std::chrono::steady_clock::time_point at;
  std::vector<std::uint8_t> bytes;
};

// The gateway side of a test: a UDP socket on its own port, connected to the client's port,
// that records every datagram and sends keep-alives while they are enabled.
class FakeGateway {
 public:
  FakeGateway(std::uint16_t ownPort, std::uint16_t clientPort) {
    UdpAddress local{"127.0.0.1", ownPort};
    UdpAddress remote{"127.0.0.1", clientPort};
    socket_ = *UdpSocket::Open(local, remote);
    reader_ = std::jthread([this] { readLoop(); });
    sender_ = std::jthread([this] { keepaliveLoop(); });
  }

  ~FakeGateway() {
    done_ = true;
    socket_->Close();
    reader_.join();
    sender_.join();
  }

  void EnableKeepalives(bool on) { keepalives_ = on; }

  void Send(const std::vector<std::uint8_t>& bytes) { (void)socket_->Send(bytes); }

  // An 808-byte audio packet (COR set, vocoder 5, 5 frames) with one code word repeated.
  static std::vector<std::uint8_t> Audio(std::uint8_t num, std::uint8_t code = 0x80) {
    std::vector<std::uint8_t> bytes(808, code);
    bytes[0] = num;
    bytes[1] = 5;
    bytes[2] = 0;
    bytes[3] = 5;
    bytes[4] = 0x01;
    std::fill(bytes.begin() + 5, bytes.begin() + 8, 0);
    return bytes;
  }
  // An 808-byte packet with COR clear: the end of the gateway's message.
  static std::vector<std::uint8_t> CorClear(std::uint8_t num) {
    auto bytes = Audio(num);
    bytes[4] = 0;
    return bytes;
  }
  static std::vector<std::uint8_t> Keepalive(std::uint8_t num) {
    return {num, 5, 0, 0, 0, 0, 0, 0};
  }

  std::vector<Received> ReceivedSoFar() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void ClearReceived() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

 private:
  void readLoop() {
    std::vector<std::uint8_t> buffer(2048);
    while (!done_) {
      auto n = socket_->Receive(buffer, std::chrono::steady_clock::now() + 200ms);
      if (!n) {
        continue;  // time-outs, and refusals while the client's port is closed
      }
      std::lock_guard lock(mu_);
      received_.push_back({std::chrono::steady_clock::now(),
                           std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + *n)});
    }
  }

  void keepaliveLoop() {
    std::uint8_t num = 0;
    while (!done_) {
      if (keepalives_) {
        Send(Keepalive(num++));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<UdpSocket> socket_;
  std::atomic<bool> done_{false};
  std::atomic<bool> keepalives_{false};
  std::mutex mu_;
  std::vector<Received> received_;
  std::jthread reader_;
  std::jthread sender_;
};

}  // namespace bridge::jps::testing
