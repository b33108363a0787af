#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace bridge::vocly {

// Numbers the commands of one connection and remembers those written, so that a received
// message can be told apart as the response to one of them.
class CommandRegistry {
 public:
  // Takes the next number; the first command of a connection gets 1. A number is used even when
  // its command then fails to be written.
  std::int64_t Next() { return ++seqNum_; }
  std::int64_t LastSeq() const { return seqNum_; }

  // Records a command that was written.
  void Record(std::int64_t seq, std::string command) { sent_[seq] = std::move(command); }

  // The command name when seq is a recorded, unanswered number; it is removed together with every
  // number more than 50 below it (commands that were never answered). nullopt otherwise: the
  // message is an event.
  std::optional<std::string> Take(std::int64_t seq);

  std::size_t Size() const { return sent_.size(); }
  bool Holds(std::int64_t seq) const { return sent_.contains(seq); }

 private:
  std::int64_t seqNum_ = 0;
  std::map<std::int64_t, std::string> sent_;
};

}  // namespace bridge::vocly
