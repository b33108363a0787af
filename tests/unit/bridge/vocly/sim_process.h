#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bridge::vocly::testing {

// The Channel API server simulator (tools/channel-api-sim) as a child process: commands go to
// its standard input, its report lines are collected from its standard output.
class SimProcess {
 public:
  using Event = boost::json::object;
  using Predicate = std::function<bool(const Event&)>;

  // The simulator's path: $REZ_CHANNEL_API_SIM, else tools/channel-api-sim next to the test's
  // own folder. Empty when not found.
  static std::string Path();

  // Starts the simulator with the extra arguments and waits for its "listening" line.
  explicit SimProcess(std::vector<std::string> args = {});
  // Closes its standard input, which ends it, and reaps it.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  std::string url(bool tls = false, const std::string& host = "127.0.0.1") const;

  // Sends one command and waits for its acknowledgement.
  void Command(const std::string& line);

  // The first event from index `from` on that matches, waiting up to the timeout.
  std::optional<Event> WaitFor(const Predicate& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20),
                               std::size_t from = 0);
  std::optional<Event> WaitForEvent(const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                    std::size_t from = 0);
  std::vector<Event> Events();
  std::size_t Count(const Predicate& match);
  std::size_t Size();

 private:
  void readOutput();

  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  bool eof_ = false;
  std::thread reader_;
};

// Predicate helpers.
SimProcess::Predicate IsEvent(const std::string& name);
SimProcess::Predicate IsCommand(const std::string& command);

}  // namespace bridge::vocly::testing
