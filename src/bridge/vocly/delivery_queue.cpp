#include "bridge/vocly/delivery_queue.h"

#include <utility>

namespace bridge::vocly {

bool DeliveryQueue::Push(IncomingDelivery delivery) {
  bool room = true;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(delivery));
    room = items_.size() < limit_;
    full_ = !room;
  }
  ready_.notify_one();
  return room;
}

std::optional<IncomingDelivery> DeliveryQueue::Pop() {
  std::optional<IncomingDelivery> delivery;
  bool resume = false;
  {
    std::unique_lock lock(mu_);
    busy_ = false;
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty())
      return std::nullopt;
    delivery = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    resume = std::exchange(full_, false);
  }
  if (resume)
    onRoom_();
  return delivery;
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

}  // namespace bridge::vocly
