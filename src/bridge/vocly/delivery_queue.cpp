/*
 * Hands received deliveries from the single pushing I/O task to one delivery thread, which starts
 * on the first push. One mutex guards the items and the full, busy and closed flags.
 */
#include "bridge/vocly/delivery_queue.h"

#include <utility>

namespace bridge::vocly {

DeliveryQueue::~DeliveryQueue() {
  Close();
  if (task_.joinable())
    task_.join();
}

bool DeliveryQueue::Push(IncomingDelivery delivery) {
  bool room = true;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(delivery));
    // With a limit of 50, pushing the 50th waiting item returns false, so reading pauses until run
    // takes an item and calls onRoom.
    room = items_.size() < limit_;
    full_ = !room;
    if (!task_.joinable())
      task_ = std::thread([this] { run(); });
  }
  ready_.notify_one();
  return room;
}

bool DeliveryQueue::Idle() {
  std::lock_guard lock(mu_);
  return items_.empty() && !busy_;
}

void DeliveryQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void DeliveryQueue::run() {
  std::unique_lock lock(mu_);
  while (true) {
    busy_ = false;
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    // Only an empty queue ends the thread, so items pushed before Close are still delivered.
    if (items_.empty())
      return;
    IncomingDelivery delivery = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    const bool resume = std::exchange(full_, false);
    lock.unlock();
    if (resume)
      onRoom_();
    deliver_(delivery);
    lock.lock();
  }
}

}  // namespace bridge::vocly
