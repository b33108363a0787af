/*
 * Wraps each failure in a LastError with its code and the wall-clock time, then queues it.
 */
#include "bridge/usbgw/error_report.h"

#include <utility>

#include "base/select.h"

namespace bridge::usbgw {

namespace {
core::LastError record(FaultCode code, base::Error err) {
  return core::LastError{CodeOf(code), std::move(err), std::chrono::system_clock::now()};
}
}  // namespace

void ErrorReport::Report(FaultCode code, base::Error err) const {
  if (queue_ == nullptr)
    return;
  // Whichever comes first wins: room in the queue, a signal or close on stop_, or the deadline.
  base::Select(std::chrono::steady_clock::now() + wait_,
               base::SendCase(queue_, record(code, std::move(err))), base::RecvCase(stop_));
}

void ErrorReport::Offer(FaultCode code, base::Error err) const {
  if (queue_ != nullptr)
    queue_->TrySend(record(code, std::move(err)));
}

}  // namespace bridge::usbgw
