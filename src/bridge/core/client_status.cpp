#include "bridge/core/client_status.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace bridge::core {

namespace {

// Codes of failures that clear up by themselves; a ready connector hides them once stale.
constexpr std::array<int, 13> kTransientCodes = {1003, 1004, 2005, 2006, 2007, 2009, 2010,
                                                 3004, 3005, 4006, 4007, 4008, 4009};
constexpr std::chrono::seconds kTransientErrorLifetime{300};

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool LastError::IsOutdated(std::chrono::system_clock::time_point now) const {
  if (Code <= 0 || !Err) {
    return false;
  }
  if (now - Time <= kTransientErrorLifetime) {
    return false;
  }
  return std::find(kTransientCodes.begin(), kTransientCodes.end(), Code) != kTransientCodes.end();
}

ClientStatus::ClientStatus(bool ready, bool sending, bool receiving, std::int64_t connectionStartTs,
                           LastError lastError, std::optional<CustomStatus> custom)
    : isReady_(ready),
      isSending_(sending),
      isReceiving_(receiving),
      connectionStartTs_(connectionStartTs),
      lastError_(std::move(lastError)),
      custom_(std::move(custom)) {}

std::int64_t ClientStatus::GetUptimeSec(std::chrono::system_clock::time_point now) const {
  return isReady_ ? UnixSeconds(now) - connectionStartTs_ : 0;
}

void ClientStatus::WriteConnectorStatus(ConnectorStatus& status,
                                        std::chrono::system_clock::time_point now) const {
  status.ready = isReady_;
  status.uptime = GetUptimeSec(now);
  status.receiving = isReady_ && isReceiving_;
  status.sending = isReady_ && isSending_;
  if (lastError_.Err && !(isReady_ && lastError_.IsOutdated(now))) {
    status.last_error =
        ConnectorError{lastError_.Code, lastError_.Err.message(), ErrorTimeText(lastError_.Time)};
  } else {
    status.last_error = ConnectorError{};
  }
  WriteCustomStatus(status);
}

void ClientStatus::WriteCustomStatus(ConnectorStatus& status) const {
  if (custom_) {
    status.custom_content.push_back(*custom_);
  }
}

ClientStatus BasicClientStatus(bool ready, bool sending, bool receiving,
                               std::int64_t connectionStartTs, LastError lastError) {
  return ClientStatus(ready, sending, receiving, connectionStartTs, std::move(lastError),
                      std::nullopt);
}

ClientStatus CustomClientStatus(bool ready, bool sending, bool receiving,
                                std::int64_t connectionStartTs, LastError lastError,
                                CustomStatus row) {
  return ClientStatus(ready, sending, receiving, connectionStartTs, std::move(lastError),
                      std::move(row));
}

std::string ErrorTimeText(std::chrono::system_clock::time_point time) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  std::array<char, 64> zone{};
  if (std::strftime(zone.data(), zone.size(), "%Z", &local) == 0) {
    zone[0] = '\0';
  }
  // The month is taken from a fixed table so the text never depends on the process locale.
  return fmt::format("{:02d} {} {:02d} {:02d}:{:02d} {}", local.tm_mday,
                     kMonths[static_cast<std::size_t>(local.tm_mon) % kMonths.size()],
                     local.tm_year % 100, local.tm_hour, local.tm_min, zone.data());
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const CustomStatus& row) {
  out = boost::json::object{{"id", row.id}, {"name", row.name}, {"value", row.value}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const ConnectorError& err) {
  out =
      boost::json::object{{"code", err.code}, {"description", err.description}, {"time", err.time}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const ConnectorStatus& status) {
  boost::json::object obj;
  obj["type"] = status.type;
  obj["id"] = status.id;
  obj["name"] = status.name;
  obj["ready"] = status.ready;
  obj["uptime"] = status.uptime;
  obj["receiving"] = status.receiving;
  obj["sending"] = status.sending;
  obj["last_error"] = boost::json::value_from(status.last_error);
  if (status.custom_content.empty()) {
    obj["custom_content"] = nullptr;
  } else {
    obj["custom_content"] = boost::json::value_from(status.custom_content);
  }
  out = std::move(obj);
}

}  // namespace bridge::core
