#pragma once

#include <chrono>

#include "base/channel.h"
#include "bridge/core/client_status.h"
#include "bridge/usbgw/fault_code.h"

namespace bridge::usbgw {

// Failures that the audio side hands to the connector's main task on its error queue. A report
// never holds up a stopping chain.
class ErrorReport {
 public:
  // Reports nothing.
  ErrorReport() = default;
  // stop is closed when the chain stops.
  ErrorReport(base::ChannelPtr<core::LastError> queue, base::ChannelPtr<base::Unit> stop,
              std::chrono::milliseconds wait)
      : queue_(std::move(queue)), stop_(std::move(stop)), wait_(wait) {}

  // Waits for room at most the configured time and not at all once the chain stops; the
  // report is dropped otherwise.
  void Report(FaultCode code, base::Error err) const;
  // Never waits; dropped when the queue is full.
  void Offer(FaultCode code, base::Error err) const;

 private:
  base::ChannelPtr<core::LastError> queue_;
  base::ChannelPtr<base::Unit> stop_;
  std::chrono::milliseconds wait_{0};
};

}  // namespace bridge::usbgw
