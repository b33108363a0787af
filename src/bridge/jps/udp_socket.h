#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace bridge::jps {

// "host:port", with an IPv6 host in brackets ("[::1]:1221"); an empty host gives ":port".
std::string JoinHostPort(const std::string& host, int port);

// A UDP address from "host:port" text. No host means every local address; a host that is not
// a literal address is looked up. The address is kept as its numeric text, so that code using
// addresses needs no socket library.
struct UdpAddress {
  std::optional<std::string> ip;
  std::uint16_t port = 0;
};
base::Result<UdpAddress> ResolveUdpAddress(const std::string& text);

// A UDP socket bound to a local address and connected to one peer, shared by the tasks of one
// connection. Receive and Send may run on different threads at once. Close only wakes and
// disables the socket, so no task is ever left blocked on a descriptor that another closed;
// the descriptor itself is released once, when the last owner lets go.
class UdpSocket {
 public:
  static base::Result<std::shared_ptr<UdpSocket>> Open(const UdpAddress& local,
                                                       const UdpAddress& remote);
  ~UdpSocket();

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Reads one datagram into buffer (a longer one is cut to the buffer's size). Fails at the
  // deadline with an "i/o timeout" error, and at once when the socket is or becomes closed.
  base::Result<std::size_t> Receive(std::span<std::uint8_t> buffer,
                                    std::chrono::steady_clock::time_point deadline);
  base::Error Send(std::span<const std::uint8_t> bytes);

  // Wakes every blocked Receive and makes every later call fail. True on the first call,
  // false when the socket was already closed.
  bool Close();
  bool IsClosed() const { return closed_.load(); }

  const std::string& LocalAddress() const { return localText_; }
  const std::string& RemoteAddress() const { return remoteText_; }

 private:
  struct Native;  // the socket library's socket, kept out of this header

  UdpSocket();

  base::Error opError(const char* op, const std::string& what) const;

  std::unique_ptr<Native> native_;
  std::atomic<bool> closed_{false};
  std::string localText_;
  std::string remoteText_;
};

}  // namespace bridge::jps
