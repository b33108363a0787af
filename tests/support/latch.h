#pragma once

#include "base/wait_group.h"

namespace testsupport {

// std::latch's interface on a mutex and a condition variable: std::latch's atomic wait can lose
// a wake-up in MinGW's standard library, which hangs a test under Wine.
class Latch {
 public:
  explicit Latch(int count) { group_.Add(count); }
  void count_down() { group_.Done(); }
  void wait() { group_.Wait(); }

 private:
  base::WaitGroup group_;
};

}  // namespace testsupport
