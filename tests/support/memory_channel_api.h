#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/vocly/websocket.h"

namespace testsupport {

// A Channel API server in memory, handed to the Channel API connector through its dialer seam:
// it accepts the logon, reports the channel online and grants every stream. It keeps the
// commands the client sent and counts its binary messages; Push sends a message to the client.
class MemoryChannelApi final : public bridge::vocly::WebSocketConnection {
 public:
  base::Result<bridge::vocly::WsMessage> Read() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !toClient_.empty(); });
    if (toClient_.empty())
      return base::Error("closed");
    bridge::vocly::WsMessage m = std::move(toClient_.front());
    toClient_.pop_front();
    return m;
  }

  base::Error WriteText(std::string_view text) override {
    const auto msg = boost::json::parse(text).as_object();
    const std::string command(msg.at("command").as_string());
    const auto seq = msg.at("seq").to_number<std::int64_t>();
    {
      std::lock_guard lock(mu_);
      commands_.push_back(command);
    }
    changed_.notify_all();
    if (command == "logon") {
      Push(boost::json::serialize(boost::json::object{{"seq", seq}, {"success", true}}));
      Push(R"({"command":"on_channel_status","channel":"Dispatch","status":"online"})");
    } else if (command == "start_stream") {
      Push(boost::json::serialize(
          boost::json::object{{"seq", seq}, {"success", true}, {"stream_id", 1}}));
    }
    return {};
  }

  base::Error WriteBinary(std::span<const std::uint8_t>) override {
    {
      std::lock_guard lock(mu_);
      ++binaryMessages_;
    }
    changed_.notify_all();
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  void Push(std::string message, bool binary = false) {
    {
      std::lock_guard lock(mu_);
      toClient_.push_back({binary, std::move(message)});
    }
    changed_.notify_all();
  }

  // The commands the client sent, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

  long BinaryMessages() const {
    std::lock_guard lock(mu_);
    return binaryMessages_;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<bridge::vocly::WsMessage> toClient_;
  std::vector<std::string> commands_;
  long binaryMessages_ = 0;
  bool closed_ = false;
};

}  // namespace testsupport
