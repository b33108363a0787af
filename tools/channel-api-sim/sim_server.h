#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The Channel API server simulator: WebSocket over plain TCP or TLS on loopback. Everything
// happens on one I/O thread; commands from other threads are posted to it.
namespace channel_api_sim {

struct ServerOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 0;
  // PEM files; TLS when both are set.
  std::string certFile;
  std::string keyFile;
  // Where decoded incoming streams are written as WAV files; none when empty.
  std::string recordDir;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and reports {"event":"listening","port":N}; false with a message on failure.
  bool Start(std::string& error);
  // Runs the I/O thread until Stop.
  void Run();
  void Stop();
  // One control command (see main.cpp for the list); runs on the I/O thread.
  void Command(std::string line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace channel_api_sim
