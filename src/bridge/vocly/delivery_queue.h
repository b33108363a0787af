#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "bridge/core/pcm_packet.h"

namespace bridge::vocly {

// One received packet (or, with no packet, the end of the message) on its way to the link.
struct IncomingDelivery {
  std::int64_t streamId = 0;
  core::PcmPacketPtr packet;
};

// The received packets of one connection between its I/O task, which must never wait, and the
// task that passes them to the link. Once the limit waits, the I/O task pauses reading; taking
// a packet then calls onRoom, which resumes it. Single pusher, single popper.
class DeliveryQueue {
 public:
  DeliveryQueue(std::size_t limit, std::function<void()> onRoom)
      : limit_(limit), onRoom_(std::move(onRoom)) {}

  // Adds a delivery; false when the queue is full with it, so that reading pauses.
  bool Push(IncomingDelivery delivery);
  // The oldest delivery, waiting for one; none once closed and drained. The task that pops is
  // busy with it until it pops again.
  std::optional<IncomingDelivery> Pop();
  // True when nothing waits and no popped delivery is still being passed on: the pusher may
  // then pass its delivery on itself without overtaking one.
  bool Idle();
  // What waits is still taken; nothing more comes.
  void Close();

 private:
  const std::size_t limit_;
  const std::function<void()> onRoom_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<IncomingDelivery> items_;
  bool full_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace bridge::vocly
