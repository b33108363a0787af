#pragma once

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/vocly/websocket.h"
#include "support/memory_connection.h"

namespace testsupport {

// A Channel API server in memory, handed to the Channel API connector through its dialer seam:
// it accepts the logon, reports the channel online and grants every stream. It keeps the
// commands the client sent and counts its binary messages; Push sends a message to the client.
class MemoryChannelApi final : public MemoryConnection {
 public:
  base::Error Queue(bridge::vocly::WsMessage message) override {
    if (message.binary) {
      {
        std::lock_guard lock(mu_);
        ++binaryMessages_;
      }
      changed_.notify_all();
      return {};
    }
    const auto msg = boost::json::parse(message.data).as_object();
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

  // The commands the client sent, in order.
  std::vector<std::string> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

  long BinaryMessages() const {
    std::lock_guard lock(mu_);
    return binaryMessages_;
  }

 private:
  std::vector<std::string> commands_;
  long binaryMessages_ = 0;
};

}  // namespace testsupport
