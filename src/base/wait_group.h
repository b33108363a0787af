#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace base {

// Counts running tasks: owners Add before starting a task, the task calls Done when it ends,
// and Wait returns once the count is back at zero.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // n may be negative. A count below zero is a programming fault and throws std::logic_error.
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    if (count_ + n < 0)
      throw std::logic_error("WaitGroup: negative counter");
    count_ += n;
    if (count_ == 0)
      cv_.notify_all();
  }

  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  // True when the count reached zero within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }

  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
