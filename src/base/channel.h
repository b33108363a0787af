#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

// The item of a pure signal channel: a closed Channel<Unit> is a "done" signal every select can
// watch.
struct Unit {};

namespace detail {

// One blocked operation: a plain Send or Recv, or a whole Select. Waiters on several channels may
// point at the same parker; the first side that claims it (one atomic exchange) completes the
// operation, every other side skips it. Claiming happens under the channel's mutex; Finish()
// publishes the transferred item to the owner through the parker's own mutex, and is called only
// once every channel lock is released, so that the woken thread (which the scheduler often runs
// at once, on the waker's core) does not run straight into a lock its waker still holds. Shared
// ownership lets the waker notify after unlocking while the owner may already be gone.
class Parker {
 public:
  static constexpr int kWaiting = -1;
  static constexpr int kTimedOut = -2;

  // Marks the operation as completed by case `index` (or kTimedOut); false if already claimed.
  bool TryClaim(int index) noexcept {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int claimed() const noexcept { return state_.load(std::memory_order_acquire); }

  // Called by the claiming side once the item has moved.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }

  // True when finished before the deadline.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_; });
  }

 private:
  std::atomic<int> state_{kWaiting};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

using ParkerPtr = std::shared_ptr<Parker>;

// Parkers whose operations were completed under channel locks, finished once those locks are
// released (explicitly, or at the latest when this goes out of scope: declare it before the
// locks).
class PendingWakeups {
 public:
  PendingWakeups() = default;
  PendingWakeups(const PendingWakeups&) = delete;
  PendingWakeups& operator=(const PendingWakeups&) = delete;
  ~PendingWakeups() { FinishAll(); }

  void Add(ParkerPtr parker) {
    if (!first_) {
      first_ = std::move(parker);
    } else {
      rest_.push_back(std::move(parker));
    }
  }

  void FinishAll() {
    if (first_) {
      first_->Finish();
      first_.reset();
    }
    for (const ParkerPtr& parker : rest_)
      parker->Finish();
    rest_.clear();
  }

 private:
  ParkerPtr first_;  // nearly always the only one: Close is the exception
  std::vector<ParkerPtr> rest_;
};

// One side of a blocked operation on one channel. Lives on the blocked thread's stack; linked
// into the channel's send or receive queue while waiting.
template <class T>
struct Waiter {
  ParkerPtr parker;
  int index = 0;                          // case index reported to the parker
  T* send_value = nullptr;                // sender: the item to hand over
  std::optional<T>* recv_slot = nullptr;  // receiver: where the item goes
  bool ok = false;                        // set by the completing side; false = channel closed
  bool queued = false;                    // guarded by the channel's mutex
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// FIFO of waiters, intrusive so that a select can unlink its waiter in constant time.
template <class T>
class WaitQueue {
 public:
  void PushBack(Waiter<T>* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    w->queued = true;
  }

  void Remove(Waiter<T>* w) {
    if (!w->queued)
      return;
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
    w->queued = false;
  }

  // Pops waiters until one whose operation this side may complete; waiters already completed
  // elsewhere (a select fired on another channel, or timed out) are dropped on the way.
  Waiter<T>* PopClaimed() {
    while (head_ != nullptr) {
      Waiter<T>* w = head_;
      Remove(w);
      if (w->parker->TryClaim(w->index))
        return w;
    }
    return nullptr;
  }

 private:
  Waiter<T>* head_ = nullptr;
  Waiter<T>* tail_ = nullptr;
};

// The part of every channel a select needs without knowing the item type: its mutex, which a
// select locks together with the other channels' mutexes (in address order).
class ChannelBase {
 public:
  ChannelBase() = default;
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;

  std::mutex& mutex() const { return mu_; }

 protected:
  ~ChannelBase() = default;
  mutable std::mutex mu_;
};

template <class T, class F>
class RecvCaseImpl;
template <class T, class F>
class SendCaseImpl;

}  // namespace detail

// A queue between tasks. Capacity 0 is a hand-over: Send returns only once a receiver has taken
// the item. Capacity n buffers up to n items. Close wakes every waiting sender (which then
// fails) and receiver; items already buffered are still delivered after Close.
// Always used through std::shared_ptr (see MakeChannel).
template <class T>
class Channel final : public detail::ChannelBase {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // Blocks until the item is taken (capacity 0) or buffered. False when the channel is or
  // becomes closed before that; the item is then dropped.
  bool Send(T value) {
    detail::PendingWakeups wakeups;
    std::unique_lock lock(mu_);
    if (closed_)
      return false;
    if (PutLocked(value, wakeups))
      return true;
    auto parker = std::make_shared<detail::Parker>();
    detail::Waiter<T> waiter;
    waiter.parker = parker;
    waiter.send_value = &value;
    sendq_.PushBack(&waiter);
    lock.unlock();
    parker->Wait();
    return waiter.ok;
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    detail::PendingWakeups wakeups;
    std::unique_lock lock(mu_);
    if (auto item = TakeLocked(wakeups))
      return item;
    if (closed_)
      return std::nullopt;
    auto parker = std::make_shared<detail::Parker>();
    std::optional<T> slot;
    detail::Waiter<T> waiter;
    waiter.parker = parker;
    waiter.recv_slot = &slot;
    recvq_.PushBack(&waiter);
    lock.unlock();
    parker->Wait();
    return slot;
  }

  // Never waits. With capacity 0 it succeeds only when a receiver is already waiting.
  bool TrySend(T value) {
    detail::PendingWakeups wakeups;
    std::lock_guard lock(mu_);
    if (closed_)
      return false;
    return PutLocked(value, wakeups);
  }

  // Never waits; nullopt when nothing is ready (use IsClosed to tell a closed channel).
  std::optional<T> TryRecv() {
    detail::PendingWakeups wakeups;
    std::lock_guard lock(mu_);
    return TakeLocked(wakeups);
  }

  // Idempotent. Wakes every blocked sender (Send returns false) and receiver.
  void Close() {
    detail::PendingWakeups wakeups;
    std::lock_guard lock(mu_);
    if (closed_)
      return;
    closed_ = true;
    while (detail::Waiter<T>* r = recvq_.PopClaimed()) {
      r->ok = false;
      wakeups.Add(r->parker);
    }
    while (detail::Waiter<T>* s = sendq_.PopClaimed()) {
      s->ok = false;
      wakeups.Add(s->parker);
    }
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Number of buffered items.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  template <class U, class F>
  friend class detail::RecvCaseImpl;
  template <class U, class F>
  friend class detail::SendCaseImpl;

  // Under mu_, channel open: hands `value` to a waiting receiver (to be woken through
  // `wakeups`) or buffers it. False (value untouched) when neither is possible.
  bool PutLocked(T& value, detail::PendingWakeups& wakeups) {
    if (detail::Waiter<T>* r = recvq_.PopClaimed()) {
      r->recv_slot->emplace(std::move(value));
      r->ok = true;
      wakeups.Add(r->parker);
      return true;
    }
    if (buf_.size() < capacity_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Under mu_: the next item from the buffer or from a waiting sender (to be woken through
  // `wakeups`); nullopt when none.
  std::optional<T> TakeLocked(detail::PendingWakeups& wakeups) {
    if (!buf_.empty()) {
      std::optional<T> item(std::move(buf_.front()));
      buf_.pop_front();
      // A slot became free: the longest-waiting sender's item moves into the buffer.
      if (detail::Waiter<T>* s = sendq_.PopClaimed()) {
        buf_.push_back(std::move(*s->send_value));
        s->ok = true;
        wakeups.Add(s->parker);
      }
      return item;
    }
    if (detail::Waiter<T>* s = sendq_.PopClaimed()) {
      std::optional<T> item(std::move(*s->send_value));
      s->ok = true;
      wakeups.Add(s->parker);
      return item;
    }
    return std::nullopt;
  }

  const std::size_t capacity_;
  std::deque<T> buf_;
  bool closed_ = false;
  detail::WaitQueue<T> recvq_;
  detail::WaitQueue<T> sendq_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace base
