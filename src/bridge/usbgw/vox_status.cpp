/*
 * Keeps recent VOX levels for a level meter. UpdateVoxValue turns each dB value from the channel,
 * or each silence period without one, into thousandths of a dB and records it in a ring of kSlots
 * slots. Only the running maximum is shared with other tasks, under mu_.
 */
#include "bridge/usbgw/vox_status.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/select.h"

namespace bridge::usbgw {

VoxStatus::VoxStatus(base::ChannelPtr<double> values, std::chrono::milliseconds silencePeriod)
    : values_(std::move(values)), silencePeriod_(silencePeriod) {
  reset();
}

void VoxStatus::reset() {
  // The ring is touched only by the recording task, so only max_ needs the lock.
  ring_.fill(kSilence);
  std::lock_guard lock(mu_);
  max_ = kSilence;
}

int VoxStatus::ToThousandths(double db) {
  const double value = std::trunc(db * 1000);
  // Also catches NaN and the -infinity of an envelope of 0.
  if (!(value >= kSilence))
    return kSilence;
  // Example: -12.3456 dB gives -12345; the cap keeps huge values within int.
  return static_cast<int>(std::min(value, 1e9));
}

void VoxStatus::UpdateVoxValue() {
  reset();
  while (true) {
    bool closed = false;
    std::optional<int> level;
    const int fired = base::Select(std::chrono::steady_clock::now() + silencePeriod_,
                                   base::RecvCase(values_, [&](std::optional<double> v) {
                                     if (v)
                                       level = ToThousandths(*v);
                                     else
                                       closed = true;
                                   }));
    if (closed)
      return;
    // A negative Select result is taken as the silence period passing without a level.
    Record(fired < 0 ? kSilence : *level);
  }
}

void VoxStatus::Record(int value) {
  bool rescan = false;
  {
    std::lock_guard lock(mu_);
    if (value >= max_) {
      max_ = value;
    } else {
      // Overwriting the slot that holds the maximum with a lower value forces a rescan after the
      // write, for example a max of -10000 replaced by -20000; a silence maximum needs no rescan.
      rescan = ring_[posWrite_] == max_ && max_ > kSilence;
    }
  }
  ring_[posWrite_] = value;
  posWrite_ = (posWrite_ + 1) % kSlots;
  if (rescan) {
    const int largest = std::max(*std::max_element(ring_.begin(), ring_.end()), kSilence);
    std::lock_guard lock(mu_);
    max_ = largest;
  }
}

int VoxStatus::MaxValue() const {
  std::lock_guard lock(mu_);
  return max_;
}

}  // namespace bridge::usbgw
