#include "bridge/vocly/command_registry.h"

namespace bridge::vocly {

std::optional<std::string> CommandRegistry::Take(std::int64_t seq) {
  if (seq == 0)
    return std::nullopt;
  auto it = sent_.find(seq);
  if (it == sent_.end())
    return std::nullopt;
  std::string command = std::move(it->second);
  sent_.erase(it);
  // s + 50 < seq, written so that it cannot overflow for any recorded s.
  for (auto stale = sent_.begin(); stale != sent_.end() && stale->first < seq - 50;) {
    stale = sent_.erase(stale);
  }
  return command;
}

}  // namespace bridge::vocly
