#pragma once

#include <array>
#include <chrono>
#include <mutex>

#include "base/channel.h"

namespace bridge::usbgw {

// The level meter of a VOX connector: keeps the latest 125 levels the VOX publishes (one per
// packet, or silence for every 40 ms without one) and their maximum, which the connector shows
// as "max audio level". Levels are kept in thousandths of a dB, never below -80 dB.
class VoxStatus {
 public:
  static constexpr int kSilence = -80000;
  static constexpr std::size_t kSlots = 125;

  // values is the VOX level queue, in dB.
  explicit VoxStatus(base::ChannelPtr<double> values,
                     std::chrono::milliseconds silencePeriod = std::chrono::milliseconds(40));

  // The level meter task's body (updateVoxValue): records every level from the queue, and
  // silence whenever none came for the silence period; returns once the queue is closed.
  void UpdateVoxValue();
  // The largest level kept; safe from any task.
  int MaxValue() const;
  // Records one level (UpdateVoxValue's task only).
  void Record(int value);

  // Thousandths of a dB, truncated; -80 dB for anything lower, an envelope of 0 included.
  static int ToThousandths(double db);

 private:
  void reset();

  base::ChannelPtr<double> values_;
  const std::chrono::milliseconds silencePeriod_;
  std::array<int, kSlots> ring_;
  std::size_t posWrite_ = 0;
  mutable std::mutex mu_;
  int max_ = kSilence;  // guarded by mu_
};

}  // namespace bridge::usbgw
