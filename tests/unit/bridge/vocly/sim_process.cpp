#include "sim_process.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace bridge::vocly::testing {

std::string SimProcess::Path() {
  if (const char* env = std::getenv("REZ_CHANNEL_API_SIM"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  for (const auto& candidate : {self.parent_path().parent_path() / "tools" / "channel-api-sim",
                                self.parent_path() / "tools" / "channel-api-sim"}) {
    if (std::filesystem::exists(candidate))
      return candidate.string();
  }
  return {};
}

SimProcess::SimProcess(std::vector<std::string> args) {
  const std::string path = Path();
  if (path.empty())
    return;
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  reader_ = std::thread([this] { readOutput(); });
  if (auto listening = WaitForEvent("listening", std::chrono::seconds(60))) {
    port_ = static_cast<int>(listening->at("port").to_number<int>());
  }
}

SimProcess::~SimProcess() {
  if (stdin_ >= 0)
    close(stdin_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable())
    reader_.join();
  if (stdout_ >= 0)
    close(stdout_);
}

std::string SimProcess::url(bool tls, const std::string& host) const {
  return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/channel";
}

void SimProcess::readOutput() {
  std::string pending;
  char buf[4096];
  while (true) {
    const ssize_t n = read(stdout_, buf, sizeof buf);
    if (n <= 0)
      break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (ec || !value.is_object())
        continue;
      std::lock_guard lock(mu_);
      events_.push_back(value.get_object());
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  changed_.notify_all();
}

void SimProcess::Command(const std::string& line) {
  const std::size_t from = Size();
  const std::string text = line + "\n";
  if (write(stdin_, text.data(), text.size()) < 0)
    return;
  WaitFor(
      [&](const Event& e) {
        return e.at("event").as_string() == "ack" && e.at("command").as_string() == line;
      },
      std::chrono::seconds(20), from);
}

std::optional<SimProcess::Event> SimProcess::WaitFor(const Predicate& match,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t next = from;
  while (true) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next]))
        return events_[next];
    }
    if (eof_)
      return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < events_.size(); ++next) {
        if (match(events_[next]))
          return events_[next];
      }
      return std::nullopt;
    }
  }
}

std::optional<SimProcess::Event> SimProcess::WaitForEvent(const std::string& name,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t from) {
  return WaitFor(IsEvent(name), timeout, from);
}

std::vector<SimProcess::Event> SimProcess::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t SimProcess::Count(const Predicate& match) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_)
    n += match(e) ? 1 : 0;
  return n;
}

std::size_t SimProcess::Size() {
  std::lock_guard lock(mu_);
  return events_.size();
}

SimProcess::Predicate IsEvent(const std::string& name) {
  return [name](const SimProcess::Event& e) {
    const auto* v = e.if_contains("event");
    return v != nullptr && v->is_string() && v->get_string() == name;
  };
}

SimProcess::Predicate IsCommand(const std::string& command) {
  return [command](const SimProcess::Event& e) {
    const auto* v = e.if_contains("event");
    if (v == nullptr || v->get_string() != "recv")
      return false;
    const auto* msg = e.if_contains("msg");
    if (msg == nullptr || !msg->is_object())
      return false;
    const auto* c = msg->get_object().if_contains("command");
    return c != nullptr && c->is_string() && c->get_string() == command;
  };
}

}  // namespace bridge::vocly::testing
