/*
 * Computes each crash restart's delay: a run lasting quickCrash or longer resets it to zero.
 */
#include "app/restart_backoff.h"

#include <algorithm>

namespace app {

RestartBackoff::RestartBackoff(RestartBackoffTiming timing) : timing_(timing) {}

std::chrono::milliseconds RestartBackoff::AfterCrash(Clock::time_point started,
                                                     Clock::time_point crashed) {
  if (crashed - started >= timing_.quickCrash)
    next_ = std::chrono::milliseconds(0);
  const std::chrono::milliseconds delay = next_;
  // With the defaults, quick crashes in a row wait 0, 1s, 2s, 4s, and so on, up to 30s.
  next_ = next_.count() == 0 ? timing_.firstDelay : std::min(next_ * 2, timing_.maxDelay);
  return delay;
}

}  // namespace app
