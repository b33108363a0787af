#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace bridge::vocly {

// Looks a host name up for a port; blocks until the resolver answers. Yields address texts.
using NameLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host,
                                                                        const std::string& port)>;

// The system resolver.
base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host,
                                                        const std::string& port);

// Runs name lookups on tasks of their own, so that a dial can give up at its deadline while
// the resolver still works on a name that does not answer (the system resolver can take many
// seconds and cannot be interrupted). A lookup of a name that is already being looked up waits
// for that one instead of starting another, so a resolver that never answers ties up one task
// per name. Each task ends when its lookup returns and is joined by the next Resolve, or by
// the destructor (which therefore waits for lookups still running).
class NameLookups {
 public:
  static constexpr std::size_t kMaxRunning = 32;

  explicit NameLookups(NameLookup lookup = SystemNameLookup);
  ~NameLookups();

  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The runner that dials use unless they bring their own.
  static NameLookups& Process();

  // The host's addresses; an address literal is returned at once. Gives up with an error
  // when the deadline passes or a stop is requested before the lookup has answered.
  base::Result<std::vector<std::string>> Resolve(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token stop = {});

 private:
  struct Pending {
    std::optional<base::Result<std::vector<std::string>>> result;
    bool done = false;
  };
  struct Running {
    std::shared_ptr<Pending> pending;
    std::jthread task;
  };

  std::shared_ptr<Pending> startLocked(const std::pair<std::string, std::string>& name);
  // Moves the entries of lookups that have answered to finished, for joining without the lock.
  void takeFinishedLocked(std::list<Running>& finished);

  const NameLookup lookup_;
  std::mutex mu_;
  std::condition_variable_any answered_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Pending>> byName_;
  std::list<Running> running_;
};

}  // namespace bridge::vocly
