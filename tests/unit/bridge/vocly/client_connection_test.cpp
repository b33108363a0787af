/*
 * Tests how the Channel API connector connects: TLS against a throwaway authority, refusal of
 * certificates it cannot verify, back-off between failed attempts, handshake time-outs and dial
 * errors. TestAuthority runs the openssl command to write keys and certificates into a per-process
 * temporary folder. ScopedCertFile points SSL_CERT_FILE at one of those files for a scope.
 * RawListener is a loopback TCP server that only timestamps the connections it accepts. Each test
 * sets up these helpers first, then calls the fixture's Start, and judges the outcome from the
 * client's state, its write results or the simulator's events.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "client_fixture.h"

namespace bridge::vocly::testing {
namespace {

namespace fs = std::filesystem;

// A test authority and a server certificate for "localhost" only, made with the openssl tool.
class TestAuthority {
 public:
  // Four openssl commands run in order and are joined by &&, so the first failure skips the rest
  // and leaves ok_ false. They make a CA, a second unrelated CA to serve as a wrong trust anchor,
  // a key and request for localhost, and finally that request signed by the first CA with the
  // extension file. Output is discarded, and only exit status 0 counts.
  TestAuthority() {
    // The folder name carries the process id, so separate test processes never share files; every
    // TestAuthority in one process reuses the same folder.
    dir_ = fs::temp_directory_path() / ("vocly-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
    const std::string d = dir_.string();
    const std::string quiet = " >/dev/null 2>&1";
    ok_ = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                       "-nodes -keyout " +
                       d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=Vocly-Test-CA" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                       "-nodes -keyout " +
                       d + "/other.key -out " + d + "/other.pem -days 2 -subj /CN=Other-CA" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout " +
                       d + "/server.key -out " + d + "/server.csr -subj /CN=localhost" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " +
                       d + "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " +
                       d + "/ext.cnf" + quiet)
                          .c_str()) == 0;
  }
  // Deletes the folder and everything in it. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~TestAuthority() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  // Full path of a generated file, e.g. file("ca.pem") gives <tmp>/vocly-ca-<pid>/ca.pem. The file
  // exists only when ok() is true.
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// Points OpenSSL's default trust store at a file for the test's lifetime.
class ScopedCertFile {
 public:
  // Saves any earlier value so the destructor can put it back; the overwrite flag 1 replaces a
  // value that is already set.
  explicit ScopedCertFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE"))
      old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable if there was none, so later tests see the
  // environment as it was.
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  // Empty when SSL_CERT_FILE was unset, which keeps "unset" apart from "set to an empty string".
  std::optional<std::string> old_;
};

// A TCP listener on loopback that records when connections arrive and then closes them at once
// (or holds them open without a word).
class RawListener {
 public:
  // Binds to loopback on port 0 so the system picks a free port, then reads that port back with
  // getsockname. The accept thread starts only after fd_ and port_ are set.
  explicit RawListener(bool hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Shutting down and closing the listening socket makes the blocked accept fail, which ends
  // run(). held_ is touched only after the join, because the thread appends to it without the
  // lock.
  ~RawListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_)
      ::close(c);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so a test can poll it while the accept thread appends.
  std::vector<std::chrono::steady_clock::time_point> Accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }

 private:
  // Each accepted connection is timestamped first, then either closed at once or kept open with no
  // reply. The loop ends at the first accept error.
  void run() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0)
        return;
      {
        std::lock_guard lock(mu_);
        accepts_.push_back(std::chrono::steady_clock::now());
      }
      // A held connection never answers, so a client waiting for its WebSocket handshake can only
      // be stopped by its own time-out.
      if (hold_) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }

  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
  std::vector<int> held_;
  std::thread thread_;
};

// Plain ws URL to the loopback address with the root path.
std::string wsUrl(int port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

// Trust is set before the simulator and client start, so the client verifies against the test CA.
// One packet and an end (nullptr) must both succeed, and the simulator must then report the stream
// stopped.
TEST_F(ClientTest, ConnectsOverTlsWithTheTestAuthority) {
  TestAuthority ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test authority";
  ScopedCertFile trust(ca.file("ca.pem"));
  SimProcess sim({"--cert", ca.file("server.pem"), "--key", ca.file("server.key")});
  ASSERT_TRUE(sim.ok());
  Start(VoclySettings(sim.url(true, "localhost")));
  ASSERT_TRUE(WaitReady());
  ASSERT_FALSE(client->WritePacket(Tone(), false));
  ASSERT_FALSE(client->WritePacket(nullptr, false));
  EXPECT_TRUE(sim.WaitForEvent("stream_stopped"));
}

// Both cases must fail in the TLS handshake with code 3001, and neither may reach the simulator's
// connected event. The first trusts only the unrelated CA; the second trusts the right CA but
// dials by IP, a name the certificate lacks.
TEST_F(ClientTest, RefusesCertificatesItCannotVerify) {
  TestAuthority ca;
  ASSERT_TRUE(ca.ok());
  SimProcess sim({"--cert", ca.file("server.pem"), "--key", ca.file("server.key")});
  ASSERT_TRUE(sim.ok());
  struct Case {
    std::string name;
    std::string trust;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"unknown authority", ca.file("other.pem"), "localhost"},
      {"name not in certificate", ca.file("ca.pem"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCertFile trust(c.trust);
    Start(VoclySettings(sim.url(true, c.host)));
    ASSERT_TRUE(WaitError(3001));
    EXPECT_NE(State().lastError.Err.message().find("TLS handshake"), std::string::npos)
        << State().lastError.Err.message();
    EXPECT_FALSE(Ready());
    // The client is stopped and dropped before the next case, so the next Start builds a new
    // client under the next trust setting.
    client->Stop({});
    client.reset();
  }
  // The simulator's count of connected events is zero across both cases, so it never recorded a
  // connection from either.
  EXPECT_EQ(sim.Count(IsEvent("connected")), 0u);
}

// The listener closes every connection at once, so every attempt fails. The test waits for seven
// accepts: the first attempt and six retries.
TEST_F(ClientTest, BacksOffBetweenFailedAttempts) {
  RawListener listener(/*hold=*/false);
  const auto created = std::chrono::steady_clock::now();
  Start(VoclySettings(wsUrl(listener.port())));
  ASSERT_TRUE(Eventually([&] { return listener.Accepts().size() >= 7; }, 30s));
  EXPECT_EQ(State().lastError.Code, 3001);
  client->Stop({});
  const auto accepts = listener.Accepts();
  // First attempt after 10 ms, then waits of 100, 200, 400, 800, 800, 800 ms (the cap). The
  // connection loop reads the steady clock itself, so only the lower side of each wait is
  // checked: a busy machine can stretch a wait by any amount, never shorten it.
  const std::vector<int> expected = {100, 200, 400, 800, 800, 800};
  // The first attempt must come no sooner than firstAttempt, 10 ms after Start.
  EXPECT_GE(accepts[0] - created, 10ms);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(accepts[i + 1] - accepts[i]);
    SCOPED_TRACE(::testing::Message() << "gap " << i << " = " << gap.count() << " ms");
    // Each gap may be at most 5 ms below its expected wait, e.g. the third gap must be at least
    // 395 ms.
    EXPECT_GE(gap.count(), expected[i] - 5);
  }
}

// The held connection never answers the upgrade, so only the 300 ms handshake time-out can end the
// attempt, and the message must carry that value.
TEST_F(ClientTest, HandshakeTimeOutEndsTheAttempt) {
  RawListener listener(/*hold=*/true);
  Timing t = FastTiming();
  t.handshakeTimeout = 300ms;
  Start(VoclySettings(wsUrl(listener.port())), t);
  ASSERT_TRUE(WaitError(3001));
  EXPECT_NE(State().lastError.Err.message().find("timed out after 300ms"), std::string::npos)
      << State().lastError.Err.message();
}

// The probe is destroyed at the end of the block, which closes its socket; connecting to that port
// then finds no listener.
TEST_F(ClientTest, UnreachableServerRecordsTheDialError) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    RawListener probe(false);
    port = probe.port();
  }
  Start(VoclySettings(wsUrl(port)));
  ASSERT_TRUE(WaitError(3001));
  EXPECT_NE(State().lastError.Err.message().find("dial tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << State().lastError.Err.message();
  // While the dial keeps failing, a write is refused with "Not connected" rather than held.
  const base::Error err = client->WritePacket(Tone(), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Not connected");
}

}  // namespace
}  // namespace bridge::vocly::testing
