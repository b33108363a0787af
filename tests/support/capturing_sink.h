#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logs.h"

namespace testsupport {

// A log sink that keeps every entry in memory, for tests that read what was logged. Safe to
// write from any thread.
class CapturingSink final : public logging::LogSink {
 public:
  void WriteEntry(std::string_view entry) override {
    {
      std::lock_guard lock(mu_);
      entries_.emplace_back(entry);
    }
    added_.notify_all();
  }

  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

  // Every entry, one after the other.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& entry : entries_)
      text += entry;
    return text;
  }

  // How many entries contain text.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      return e.find(text) != std::string::npos;
    }));
  }

  // Waits until an entry contains text; the limit only keeps a broken test from hanging.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, limit, [&] {
      return std::any_of(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.find(text) != std::string::npos; });
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> entries_;
};

// A logger writing into its own capturing sink.
struct CapturingLogger {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  logging::Logger logger{sink};
};

}  // namespace testsupport
