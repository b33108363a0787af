#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/pcm_packet.h"

namespace bridge::vocly {

// One received packet (or, with no packet, the end of the message) on its way to the link.
struct IncomingDelivery {
  std::int64_t streamId = 0;
  core::PcmPacketPtr packet;
  // With the end of a traced message: its packets, written to its trace file before the end goes
  // on, by the delivery task, since the I/O task serves every connection and writes no files.
  std::optional<std::vector<core::PcmPacket>> trace;
};

// The received packets of one connection between its I/O task, which must never wait, and a
// delivery task that passes them on in order. The task starts with the first packet pushed, so
// a connection whose packets are all passed on at once never has one. Once the limit waits,
// the I/O task pauses reading; the task taking a packet then calls onRoom, which resumes it.
// Single pusher.
class DeliveryQueue {
 public:
  using Deliver = std::function<void(const IncomingDelivery&)>;

  DeliveryQueue(std::size_t limit, std::function<void()> onRoom, Deliver deliver)
      : limit_(limit), onRoom_(std::move(onRoom)), deliver_(std::move(deliver)) {}
  // Closes the queue and returns once what waits has been delivered.
  ~DeliveryQueue();

  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Adds a delivery; false when the queue is full with it, so that reading pauses.
  bool Push(IncomingDelivery delivery);
  // True when nothing waits and the task is not passing a delivery on: the pusher may then
  // pass its delivery on itself without overtaking one.
  bool Idle();
  // What waits is still delivered; nothing more comes.
  void Close();

 private:
  void run();

  const std::size_t limit_;
  const std::function<void()> onRoom_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<IncomingDelivery> items_;
  bool full_ = false;
  bool busy_ = false;
  bool closed_ = false;
  std::thread task_;
};

}  // namespace bridge::vocly
