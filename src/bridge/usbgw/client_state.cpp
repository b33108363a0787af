/*
 * ClientState keeps the connector's status under one reader-writer lock, each call holding it only
 * for itself. Readiness is a nonzero connect time in seconds since the epoch, and Snapshot reads
 * every field under a single lock so the reported flags, time and error agree.
 */
#include "bridge/usbgw/client_state.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace bridge::usbgw {

bool ClientState::IsSending() const {
  std::shared_lock lock(mu_);
  return isSending_;
}

void ClientState::SetSending(bool value) {
  std::unique_lock lock(mu_);
  isSending_ = value;
}

bool ClientState::IsReceiving() const {
  std::shared_lock lock(mu_);
  return isReceiving_;
}

void ClientState::SetReceiving(bool value) {
  std::unique_lock lock(mu_);
  isReceiving_ = value;
}

bool ClientState::IsReady() const {
  std::shared_lock lock(mu_);
  return connectedTs_ > 0;
}

void ClientState::MarkConnected() {
  std::unique_lock lock(mu_);
  if (connectedTs_ > 0)
    return;
  // Seconds of the system clock, so any real time is above zero and makes IsReady true.
  connectedTs_ = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // The error's time is left as it was.
  lastError_.Code = 0;
  lastError_.Err = {};
}

void ClientState::MarkNotConnected() {
  std::unique_lock lock(mu_);
  // The last error is kept, so the reason for the disconnect stays visible.
  connectedTs_ = 0;
}

core::LastError ClientState::LastError() const {
  std::shared_lock lock(mu_);
  return lastError_;
}

void ClientState::SetLastError(int code, base::Error err) {
  std::unique_lock lock(mu_);
  lastError_.Code = code;
  lastError_.Err = std::move(err);
  lastError_.Time = std::chrono::system_clock::now();
}

core::ClientStatus ClientState::Snapshot(std::optional<core::CustomStatus> row) const {
  std::shared_lock lock(mu_);
  // The custom row is moved into the status; without it a basic status with the same fields is
  // built.
  if (row)
    return core::CustomClientStatus(connectedTs_ > 0, isSending_, isReceiving_, connectedTs_,
                                    lastError_, std::move(*row));
  return core::BasicClientStatus(connectedTs_ > 0, isSending_, isReceiving_, connectedTs_,
                                 lastError_);
}

}  // namespace bridge::usbgw
