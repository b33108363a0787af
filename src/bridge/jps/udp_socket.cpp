/*
 * Wraps a connected, non-blocking Boost.Asio UDP socket and does all waiting itself with poll in
 * short slices, so that Close on another thread, which sets closed_ and shuts the socket down,
 * stops a blocked Receive or Send. Open resolves the family, then opens, binds, connects and
 * switches to non-blocking mode, keeping the endpoint text that every later error message carries.
 * JoinHostPort and ResolveUdpAddress format and parse host:port text, with IPv6 hosts in brackets.
 * The platform helpers hide the differences between Winsock and POSIX in error codes, poll, send
 * flags and shutdown.
 */
#include "bridge/jps/udp_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace bridge::jps {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Longest single wait inside Receive. Close wakes a blocked poll at once where the platform
// supports waking by shutdown; elsewhere a closed socket is noticed within this slice.
constexpr std::chrono::milliseconds kWakeSlice{500};

// The sockets never run asynchronous operations: the context only anchors them.
asio::io_context& socketContext() {
  // A function-local static, built on first use and shared by every socket and resolver.
  static asio::io_context context;
  return context;
}

#ifdef _WIN32
using NativeLength = int;
int lastSocketErrno() {
  return WSAGetLastError();
}
// Interrupted calls are retried like would-block ones.
bool wouldBlock(int e) {
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
// Winsock fails a recv into a too-small buffer with WSAEMSGSIZE after filling the buffer; POSIX
// recv truncates and returns the length, so the POSIX version never reports truncation.
bool truncated(int e) {
  return e == WSAEMSGSIZE;
}
int pollOne(SOCKET fd, short events, int timeoutMs) {
  WSAPOLLFD p{fd, events, 0};
  return WSAPoll(&p, 1, timeoutMs);
}
constexpr int kSendFlags = 0;
constexpr int kShutdownBoth = SD_BOTH;
#else
using NativeLength = std::size_t;
int lastSocketErrno() {
  return errno;
}
bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}
bool truncated(int) {
  return false;
}
int pollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs);
}
// MSG_NOSIGNAL makes a send on a shut-down socket fail with an error instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutdownBoth = SHUT_RDWR;
#endif

// Rounds up so that 0.2 ms left still waits 1 ms instead of polling with 0, and caps at the slice:
// 1.2 s left gives 500, a past deadline gives 0.
int waitMillis(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return static_cast<int>(std::clamp<std::int64_t>(ms.count(), 0, kWakeSlice.count()));
}

std::string endpointText(const udp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

std::string JoinHostPort(const std::string& host, int port) {
  // A colon means an IPv6 literal, which needs brackets: "::1" and 5000 give "[::1]:5000".
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

base::Result<UdpAddress> ResolveUdpAddress(const std::string& text) {
  // The last colon splits off the port, leaving the colons of a bracketed IPv6 host in the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    return base::Error("missing port in address");
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // Brackets are stripped; an unbracketed host with a colon is ambiguous and rejected.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Error("too many colons in address");
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars into unsigned takes digits only, so an empty or signed port fails; the end check
  // rejects trailing text such as "80x".
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return base::Errorf("invalid port \"{}\"", portText);
  }
  UdpAddress address;
  address.port = static_cast<std::uint16_t>(port);
  // An empty host, as in ":5000", leaves ip unset; Open then uses loopback for a remote address
  // and the any address for a local one.
  if (host.empty()) {
    return address;
  }
  boost::system::error_code parseError;
  // A literal address needs no lookup.
  const auto literal = asio::ip::make_address(host, parseError);
  if (!parseError) {
    address.ip = literal.to_string();
    return address;
  }
  udp::resolver resolver(socketContext());
  boost::system::error_code lookupError;
  const auto results = resolver.resolve(host, portText, lookupError);
  if (lookupError) {
    return base::Error(lookupError.message());
  }
  if (results.empty()) {
    return base::Errorf("no address for {}", host);
  }
  // Only the first resolved address is used.
  address.ip = results.begin()->endpoint().address().to_string();
  return address;
}

struct UdpSocket::Native {
  udp::socket socket{socketContext()};
};

UdpSocket::UdpSocket() : native_(std::make_unique<Native>()) {}

UdpSocket::~UdpSocket() {
  boost::system::error_code ignored;
  native_->socket.close(ignored);
}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Open(const UdpAddress& local,
                                                         const UdpAddress& remote) {
  boost::system::error_code ec;
  // The remote address decides the family; an unspecified remote means this host.
  const asio::ip::address remoteIp = remote.ip
                                         ? asio::ip::make_address(*remote.ip, ec)
                                         : asio::ip::address(asio::ip::address_v4::loopback());
  if (ec)
    return base::Errorf("dial udp: invalid address {}: {}", *remote.ip, ec.message());
  // Without a local ip, the socket binds to the any address of the remote's family, since a socket
  // opened for one family cannot bind an address of the other.
  asio::ip::address localIp = local.ip           ? asio::ip::make_address(*local.ip, ec)
                              : remoteIp.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                 : asio::ip::address(asio::ip::address_v4::any());
  if (ec)
    return base::Errorf("dial udp: invalid address {}: {}", *local.ip, ec.message());
  const udp::endpoint localEp(localIp, local.port);
  const udp::endpoint remoteEp(remoteIp, remote.port);

  std::shared_ptr<UdpSocket> sock(new UdpSocket());
  udp::socket& socket = sock->native_->socket;
  // fail captures ec by reference, so it reports the error of whichever step set it last.
  auto fail = [&](const char* what) {
    return base::Error(std::string(what) + " udp " + endpointText(localEp) + "->" +
                           endpointText(remoteEp) + ": " + ec.message(),
                       std::error_code(ec.value(), std::system_category()));
  };
  socket.open(remoteEp.protocol(), ec);
  if (ec) {
    return fail("socket");
  }
  socket.bind(localEp, ec);
  if (ec) {
    return fail("bind");
  }
  // A connected socket sends to remoteEp by default and receives datagrams only from it.
  socket.connect(remoteEp, ec);
  if (ec) {
    return fail("dial");
  }
  // Non-blocking so that recv and send never block; Receive and Send wait in pollOne instead,
  // where closed_ is checked.
  socket.native_non_blocking(true, ec);
  if (ec) {
    return fail("socket");
  }
  // local_endpoint gives the port actually chosen when local.port is 0; if it fails, the requested
  // endpoint is shown instead.
  const auto boundEp = socket.local_endpoint(ec);
  sock->localText_ = endpointText(ec ? localEp : boundEp);
  sock->remoteText_ = endpointText(remoteEp);
  return sock;
}

base::Error UdpSocket::opError(const char* op, const std::string& what) const {
  return base::Error(std::string(op) + " udp " + localText_ + "->" + remoteText_ + ": " + what);
}

base::Result<std::size_t> UdpSocket::Receive(std::span<std::uint8_t> buffer,
                                             std::chrono::steady_clock::time_point deadline) {
  const auto fd = native_->socket.native_handle();
  for (;;) {
    // closed_ is checked before and after each poll, so a Close during the wait is reported as a
    // closed connection rather than as data or a time-out.
    if (closed_.load()) {
      return opError("read", "use of closed network connection");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return opError("read", "i/o timeout");
    }
    const int ready = pollOne(fd, POLLIN, waitMillis(deadline - now));
    if (closed_.load()) {
      return opError("read", "use of closed network connection");
    }
    if (ready < 0) {
      const int e = lastSocketErrno();
      if (wouldBlock(e)) {
        continue;
      }
      return opError("read", std::system_category().message(e));
    }
    // The slice ran out with no data: the loop re-checks closed_ and the deadline.
    if (ready == 0) {
      continue;
    }
    const auto n = ::recv(fd, reinterpret_cast<char*>(buffer.data()),
                          static_cast<NativeLength>(buffer.size()), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    const int e = lastSocketErrno();
    if (wouldBlock(e)) {
      continue;
    }
    // The datagram filled the buffer and its rest was dropped; the full buffer length is reported.
    if (truncated(e)) {
      return buffer.size();
    }
    return opError("read", std::system_category().message(e));
  }
}

base::Error UdpSocket::Send(std::span<const std::uint8_t> bytes) {
  const auto fd = native_->socket.native_handle();
  // A full send queue is waited out briefly; a datagram socket never stays full for long.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (closed_.load()) {
      return opError("write", "use of closed network connection");
    }
    const auto n = ::send(fd, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<NativeLength>(bytes.size()), kSendFlags);
    if (n >= 0) {
      return {};
    }
    const int e = lastSocketErrno();
    if (!wouldBlock(e)) {
      return opError("write", std::system_category().message(e));
    }
    // The poll result is not checked; the next send attempt tells.
    pollOne(fd, POLLOUT, static_cast<int>(kWakeSlice.count()));
  }
  return opError("write", "send queue stays full");
}

bool UdpSocket::Close() {
  // exchange lets only the first Close shut down and return true; later calls return false.
  if (closed_.exchange(true)) {
    return false;
  }
  ::shutdown(native_->socket.native_handle(), kShutdownBoth);
  return true;
}

}  // namespace bridge::jps
