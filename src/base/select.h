#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/channel.h"

namespace base {

namespace detail {

// Default callback of a case whose caller only needs the returned index.
struct NoCallback {
  void operator()(auto&&...) const {}
};

// Cases of one select are polled in a fresh random order each time, so that of several ready
// cases each gets its fair share.
inline std::uint32_t NextRandom() {
  thread_local std::minstd_rand engine(std::random_device{}());
  return static_cast<std::uint32_t>(engine());
}

template <class T, class F>
class RecvCaseImpl {
 public:
  RecvCaseImpl(ChannelPtr<T> ch, F fn) : ch_(std::move(ch)), fn_(std::move(fn)) {}

  ChannelBase* channel() const { return ch_.get(); }

  // Under the channel's mutex: completes the case at once when it can.
  bool TryLocked(PendingWakeups& wakeups) {
    if (!ch_)
      return false;
    result_ = ch_->TakeLocked(wakeups);
    return result_.has_value() || ch_->closed_;
  }

  void EnqueueLocked(const ParkerPtr& parker, int index) {
    if (!ch_)
      return;
    waiter_.parker = parker;
    waiter_.index = index;
    waiter_.recv_slot = &result_;
    ch_->recvq_.PushBack(&waiter_);
  }

  void Cancel() {
    if (!ch_)
      return;
    std::lock_guard lock(ch_->mu_);
    ch_->recvq_.Remove(&waiter_);
  }

  void Run() {
    if constexpr (std::invocable<F&, std::optional<T>>) {
      fn_(std::move(result_));
    } else {
      fn_();
    }
  }

 private:
  ChannelPtr<T> ch_;
  F fn_;
  std::optional<T> result_;
  Waiter<T> waiter_;
};

template <class T, class F>
class SendCaseImpl {
 public:
  SendCaseImpl(ChannelPtr<T> ch, T value, F fn)
      : ch_(std::move(ch)), value_(std::move(value)), fn_(std::move(fn)) {}

  ChannelBase* channel() const { return ch_.get(); }

  bool TryLocked(PendingWakeups& wakeups) {
    if (!ch_)
      return false;
    if (ch_->closed_) {
      ok_ = false;
      return true;
    }
    ok_ = ch_->PutLocked(value_, wakeups);
    return ok_;
  }

  void EnqueueLocked(const ParkerPtr& parker, int index) {
    if (!ch_)
      return;
    waiter_.parker = parker;
    waiter_.index = index;
    waiter_.send_value = &value_;
    ch_->sendq_.PushBack(&waiter_);
  }

  void Cancel() {
    if (!ch_)
      return;
    std::lock_guard lock(ch_->mu_);
    ch_->sendq_.Remove(&waiter_);
    // Completed by another thread while blocked: the outcome is in the waiter.
    if (waiter_.parker != nullptr && waiter_.parker->claimed() == waiter_.index)
      ok_ = waiter_.ok;
  }

  void Run() {
    if constexpr (std::invocable<F&, bool>) {
      fn_(ok_);
    } else if (ok_) {
      fn_();
    }
  }

 private:
  ChannelPtr<T> ch_;
  T value_;
  F fn_;
  bool ok_ = false;
  Waiter<T> waiter_;
};

template <class Tuple, std::size_t... Is>
int SelectImpl(std::optional<std::chrono::steady_clock::time_point> deadline, Tuple& cases,
               std::index_sequence<Is...>) {
  constexpr std::size_t kCount = sizeof...(Is);

  // Every channel's mutex once, in address order, so concurrent selects never deadlock.
  std::array<ChannelBase*, kCount> channels{std::get<Is>(cases).channel()...};
  std::sort(channels.begin(), channels.end(), std::less<>());
  const auto end = std::unique(channels.begin(), channels.end());
  auto lock_all = [&] {
    for (auto it = channels.begin(); it != end; ++it) {
      if (*it != nullptr)
        (*it)->mutex().lock();
    }
  };
  auto unlock_all = [&] {
    for (auto it = channels.begin(); it != end; ++it) {
      if (*it != nullptr)
        (*it)->mutex().unlock();
    }
  };
  PendingWakeups wakeups;
  auto try_case = [&](int index) {
    bool done = false;
    ((index == static_cast<int>(Is) ? (done = std::get<Is>(cases).TryLocked(wakeups), 0) : 0), ...);
    return done;
  };
  auto run_case = [&](int index) {
    ((index == static_cast<int>(Is) ? (std::get<Is>(cases).Run(), 0) : 0), ...);
  };

  std::array<int, kCount> order{static_cast<int>(Is)...};
  for (std::size_t i = kCount; i > 1; --i) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }

  lock_all();
  for (int index : order) {
    if (try_case(index)) {
      unlock_all();
      wakeups.FinishAll();
      run_case(index);
      return index;
    }
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    unlock_all();
    return -1;
  }
  const auto parker = std::make_shared<Parker>();
  (std::get<Is>(cases).EnqueueLocked(parker, static_cast<int>(Is)), ...);
  unlock_all();

  bool finished = true;
  if (deadline) {
    finished = parker->WaitUntil(*deadline);
  } else {
    parker->Wait();
  }
  if (!finished) {
    if (parker->TryClaim(Parker::kTimedOut)) {
      (std::get<Is>(cases).Cancel(), ...);
      return -1;
    }
    // Another thread claimed a case just now and is completing it.
    parker->Wait();
  }
  (std::get<Is>(cases).Cancel(), ...);
  const int fired = parker->claimed();
  run_case(fired);
  return fired;
}

}  // namespace detail

// A receive case: fn(std::optional<T>) gets the item, or nullopt when the channel is closed and
// drained (a callback without parameters is also accepted). A null channel is never ready,
// which disables the case.
template <class T, class F = detail::NoCallback>
detail::RecvCaseImpl<T, F> RecvCase(ChannelPtr<T> ch, F fn = {}) {
  return detail::RecvCaseImpl<T, F>(std::move(ch), std::move(fn));
}

// A send case. A closed channel makes the case ready: the item is dropped and the send counts as
// failed. fn(bool ok) learns the outcome (true = taken by a receiver or buffered); a callback
// without parameters runs only after a successful send. A null channel is never ready.
template <class T, class F = detail::NoCallback>
detail::SendCaseImpl<T, F> SendCase(ChannelPtr<T> ch, std::type_identity_t<T> value, F fn = {}) {
  return detail::SendCaseImpl<T, F>(std::move(ch), std::move(value), std::move(fn));
}

// Waits for the first case that can proceed, completes it and runs its callback (on this
// thread, after every channel lock is released). Returns the case's index, or -1 once the
// deadline (if any) has passed with no case ready. Of several ready cases one is chosen at
// random. Hand-over holds here too: a send case on a capacity-0 channel is taken only when a
// receiver takes the item.
template <class... Cases>
int Select(std::optional<std::chrono::steady_clock::time_point> deadline, Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  std::tuple<std::decay_t<Cases>...> all(std::forward<Cases>(cases)...);
  return detail::SelectImpl(deadline, all, std::index_sequence_for<Cases...>{});
}

// Hands item over on ch unless done is closed first: how a caller gives work to a task that may
// have ended, without holding a lock across the hand-over. True when a receiver took the item
// (or the channel buffered it); false when done was closed (or ch was).
template <class T, class D>
bool SendOrDone(const ChannelPtr<T>& ch, std::type_identity_t<T> item, const ChannelPtr<D>& done) {
  bool sent = false;
  Select(std::nullopt, SendCase(ch, std::move(item), [&sent](bool ok) { sent = ok; }),
         RecvCase(done));
  return sent;
}

// Receives from ch unless done is closed first; an item already waiting in ch is taken even
// then. nullopt when done ended the wait (or ch was closed).
template <class T, class D>
std::optional<T> RecvOrDone(const ChannelPtr<T>& ch, const ChannelPtr<D>& done) {
  std::optional<T> got;
  const int fired =
      Select(std::nullopt, RecvCase(ch, [&got](std::optional<T> item) { got = std::move(item); }),
             RecvCase(done));
  if (fired == 1)
    got = ch->TryRecv();
  return got;
}

}  // namespace base
