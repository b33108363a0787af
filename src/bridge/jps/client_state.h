#pragma once

#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "bridge/core/client_status.h"
#include "bridge/jps/fault_code.h"

namespace bridge::jps {

// The flags of one JPS client shared by its tasks. Every getter and setter holds the state's
// mutex for its own run only.
class ClientState {
 public:
  bool IsRunning() const;
  void SetRunning(bool value);
  bool IsSending() const;
  void SetSending(bool value);
  bool IsReceiving() const;
  void SetReceiving(bool value);
  bool IsReadReady() const;
  void SetReadReady(bool value);
  bool IsWriteReady() const;
  void SetWriteReady(bool value);

  std::int64_t StartTs() const;
  // Stores when the connection came up; once both tasks are ready it also clears the last
  // error's code and error (its time stays).
  void SetStartTs(std::int64_t unixSeconds);

  core::LastError LastError() const;
  void SetLastError(FaultCode code, base::Error err);
  // Clears the last error (code and error; the time stays) if its code is still `code`.
  void ClearLastErrorIfCode(FaultCode code);

  core::ClientStatus TakeSnapshot() const;

 private:
  mutable std::mutex mu_;
  bool isRunning_ = false;
  bool isSending_ = false;
  bool isReceiving_ = false;
  bool isReadReady_ = false;
  bool isWriteReady_ = false;
  std::int64_t connectionStartTs_ = 0;
  core::LastError lastError_;
};

}  // namespace bridge::jps
