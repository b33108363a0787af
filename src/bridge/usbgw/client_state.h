#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "base/error.h"
#include "bridge/core/client_status.h"

namespace bridge::usbgw {

// The status of a USB gateway connector, written by its tasks and read by anybody. Setters take
// the lock for writing, readers for reading, each for its own call only.
class ClientState {
 public:
  bool IsSending() const;
  void SetSending(bool value);
  bool IsReceiving() const;
  void SetReceiving(bool value);

  // Ready: connectedTs > 0.
  bool IsReady() const;
  // Becoming connected stores the time and clears the last error's code and error (its time
  // stays); when already connected nothing changes.
  void MarkConnected();
  void MarkNotConnected();

  core::LastError LastError() const;
  // Stores the error with the current time.
  void SetLastError(int code, base::Error err);

  core::ClientStatus Snapshot(std::optional<core::CustomStatus> row) const;

 private:
  mutable std::shared_mutex mu_;
  bool isSending_ = false;
  bool isReceiving_ = false;
  core::LastError lastError_;
  std::int64_t connectedTs_ = 0;
};

}  // namespace bridge::usbgw
