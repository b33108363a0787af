#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Looks at cond every few milliseconds until it holds, for state that signals no event. The
// limit only keeps a broken test from hanging; it is never a measure of speed.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
