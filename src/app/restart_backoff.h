#pragma once

#include <chrono>

// The crash supervisor's pace: a child that crashes soon after every start is not restarted in
// a tight loop.
namespace app {

struct RestartBackoffTiming {
  // The wait after the second crash in a row; each further one doubles it up to maxDelay.
  std::chrono::milliseconds firstDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds maxDelay{std::chrono::seconds(30)};
  // A crash this long after its start or later ends the row: the next restart is immediate.
  std::chrono::milliseconds quickCrash{std::chrono::minutes(1)};
};

class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartBackoff(RestartBackoffTiming timing = RestartBackoffTiming());

  // The wait before replacing a child that started at started and crashed at crashed. The first
  // crash of a row is answered at once; a child that ran for quickCrash or longer starts a new
  // row.
  std::chrono::milliseconds AfterCrash(Clock::time_point started, Clock::time_point crashed);

 private:
  RestartBackoffTiming timing_;
  std::chrono::milliseconds next_{0};
};

}  // namespace app
