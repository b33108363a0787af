#pragma once

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bridge::core {

// A connector's last recorded failure. Code 0 means none.
struct LastError {
  int Code = 0;
  base::Error Err;
  std::chrono::system_clock::time_point Time;

  // True for a transient error that is more than five minutes old: a ready connector no
  // longer shows it.
  bool IsOutdated() const { return IsOutdated(std::chrono::system_clock::now()); }
  bool IsOutdated(std::chrono::system_clock::time_point now) const;
};

// One extra status row, e.g. the USB gateway's VOX level.
struct CustomStatus {
  std::string id;
  std::string name;
  std::string value;
};

// JSON form of a last error; code 0 with empty texts when there is none.
struct ConnectorError {
  int code = 0;
  std::string description;
  std::string time;
};

// JSON status row of one connector. custom_content is written as null when it is empty.
struct ConnectorStatus {
  std::string type;
  std::string id;
  std::string name;
  bool ready = false;
  std::int64_t uptime = 0;
  bool receiving = false;
  bool sending = false;
  ConnectorError last_error;
  std::vector<CustomStatus> custom_content;
};

// A connector's state copied under its own lock; safe to read on any task afterwards.
class ClientStatus {
 public:
  ClientStatus() = default;
  ClientStatus(bool ready, bool sending, bool receiving, std::int64_t connectionStartTs,
               LastError lastError, std::optional<CustomStatus> custom);

  const LastError& GetLastError() const { return lastError_; }
  // Seconds since the connection became ready; 0 when not ready.
  std::int64_t GetUptimeSec() const { return GetUptimeSec(std::chrono::system_clock::now()); }
  std::int64_t GetUptimeSec(std::chrono::system_clock::time_point now) const;
  bool IsReady() const { return isReady_; }
  bool IsReceiving() const { return isReceiving_; }
  bool IsSending() const { return isSending_; }

  // Fills everything but type, id and name, which the link has already set.
  void WriteConnectorStatus(ConnectorStatus& status) const {
    WriteConnectorStatus(status, std::chrono::system_clock::now());
  }
  void WriteConnectorStatus(ConnectorStatus& status,
                            std::chrono::system_clock::time_point now) const;
  void WriteCustomStatus(ConnectorStatus& status) const;

 private:
  bool isReady_ = false;
  bool isSending_ = false;
  bool isReceiving_ = false;
  std::int64_t connectionStartTs_ = 0;
  LastError lastError_;
  std::optional<CustomStatus> custom_;
};

ClientStatus BasicClientStatus(bool ready, bool sending, bool receiving,
                               std::int64_t connectionStartTs, LastError lastError);
ClientStatus CustomClientStatus(bool ready, bool sending, bool receiving,
                                std::int64_t connectionStartTs, LastError lastError,
                                CustomStatus row);

// "27 Oct 25 14:03 UTC": local time with the zone abbreviation.
std::string ErrorTimeText(std::chrono::system_clock::time_point time);

// JSON conversions for boost::json::value_from; members in declaration order, all written.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const CustomStatus& row);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ConnectorError& err);
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ConnectorStatus& status);

}  // namespace bridge::core
