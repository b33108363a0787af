/*
 * Gives each getter and setter of a JPS client's state its own short hold of one mutex, so the
 * connection, send and read tasks on different threads can update flags without a shared critical
 * section. The status snapshot is built from the ready flags, the sending and receiving flags, the
 * start time and the last error.
 */
#include "bridge/jps/client_state.h"

#include <chrono>
#include <utility>

namespace bridge::jps {

bool ClientState::IsRunning() const {
  std::lock_guard lock(mu_);
  return isRunning_;
}

void ClientState::SetRunning(bool value) {
  std::lock_guard lock(mu_);
  isRunning_ = value;
}

bool ClientState::IsSending() const {
  std::lock_guard lock(mu_);
  return isSending_;
}

void ClientState::SetSending(bool value) {
  std::lock_guard lock(mu_);
  isSending_ = value;
}

bool ClientState::IsReceiving() const {
  std::lock_guard lock(mu_);
  return isReceiving_;
}

void ClientState::SetReceiving(bool value) {
  std::lock_guard lock(mu_);
  isReceiving_ = value;
}

bool ClientState::IsReadReady() const {
  std::lock_guard lock(mu_);
  return isReadReady_;
}

void ClientState::SetReadReady(bool value) {
  std::lock_guard lock(mu_);
  isReadReady_ = value;
}

bool ClientState::IsWriteReady() const {
  std::lock_guard lock(mu_);
  return isWriteReady_;
}

void ClientState::SetWriteReady(bool value) {
  std::lock_guard lock(mu_);
  isWriteReady_ = value;
}

std::int64_t ClientState::StartTs() const {
  std::lock_guard lock(mu_);
  return connectionStartTs_;
}

// The ready flags are checked as they stand at this call: runConnection sets write-ready and
// read-ready first, so a connection whose reader started wipes the dial or offline error recorded
// before it.
void ClientState::SetStartTs(std::int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  connectionStartTs_ = unixSeconds;
  if (isReadReady_ && isWriteReady_) {
    lastError_.Code = 0;
    lastError_.Err = {};
  }
}

core::LastError ClientState::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

// The enum is stored as its integer through CodeOf; kNone therefore records code 0 but still
// stamps a fresh time.
void ClientState::SetLastError(FaultCode code, base::Error err) {
  std::lock_guard lock(mu_);
  lastError_.Code = CodeOf(code);
  lastError_.Err = std::move(err);
  lastError_.Time = std::chrono::system_clock::now();
}

// Compares against the stored integer, so an error with a different code, recorded since, is left
// in place.
void ClientState::ClearLastErrorIfCode(FaultCode code) {
  std::lock_guard lock(mu_);
  if (lastError_.Code == CodeOf(code)) {
    lastError_.Code = 0;
    lastError_.Err = {};
  }
}

// Ready is reported only when both directions are ready, and all five values come from the same
// lock, so they agree with each other.
core::ClientStatus ClientState::TakeSnapshot() const {
  std::lock_guard lock(mu_);
  return core::BasicClientStatus(isReadReady_ && isWriteReady_, isSending_, isReceiving_,
                                 connectionStartTs_, lastError_);
}

}  // namespace bridge::jps
