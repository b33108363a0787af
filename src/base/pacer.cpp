#include "base/pacer.h"

#include <algorithm>
#include <array>

namespace base {

namespace {

// The timer and the backstop; more threads are started only when these are busy.
constexpr std::size_t kBaseThreads = 2;

}  // namespace

Pacer::Timer::Timer(Timer&& other) noexcept
    : pacer_(std::exchange(other.pacer_, nullptr)), entry_(std::move(other.entry_)) {}

Pacer::Timer& Pacer::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    pacer_ = std::exchange(other.pacer_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Pacer::Timer::RunBy(Clock::time_point when) {
  if (pacer_) {
    pacer_->runBy(entry_, when);
  }
}

void Pacer::Timer::Cancel() {
  if (pacer_) {
    pacer_->cancel(entry_);
    pacer_ = nullptr;
    entry_.reset();
  }
}

Pacer::~Pacer() {
  Workers workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
    workers.splice(workers.end(), ended_);
  }
  timerCv_.notify_all();
  backstopCv_.notify_all();
  followerCv_.notify_all();
  workers.clear();  // joins
}

Pacer::Timer Pacer::Start(Clock::time_point first, Job job) {
  auto entry = std::make_shared<Entry>();
  entry->job = std::move(job);
  std::lock_guard lock(mu_);
  while (workers_.size() < kBaseThreads) {
    spawnLocked();
  }
  enqueueLocked(entry, first);
  return Timer(this, entry);
}

Pacer::Clock::time_point Pacer::QuietTime(Clock::time_point from, Clock::duration period) {
  constexpr int kParts = 10;
  const Clock::duration part = period / kParts;
  if (part <= Clock::duration::zero()) {
    return from;
  }
  // Tenths on the clock's own grid, so that jobs started one after another see each other's
  // runs in the same tenths.
  const auto phaseOf = [&](Clock::time_point t) {
    Clock::duration phase = t.time_since_epoch() % period;
    return phase < Clock::duration::zero() ? phase + period : phase;
  };
  const auto tenthOf = [&](Clock::time_point t) {
    return static_cast<int>(std::min<Clock::rep>(phaseOf(t) / part, kParts - 1));
  };
  std::array<std::size_t, kParts> due{};
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : queue_) {
      if (key.first >= from + period) {
        break;
      }
      ++due[static_cast<std::size_t>(tenthOf(key.first))];
    }
  }
  // The quietest tenth, the one reached first from `from` among equals.
  const int first = tenthOf(from);
  int best = first;
  for (int k = 1; k < kParts; ++k) {
    const int tenth = (first + k) % kParts;
    if (due[static_cast<std::size_t>(tenth)] < due[static_cast<std::size_t>(best)]) {
      best = tenth;
    }
  }
  if (best == first) {
    return from;
  }
  Clock::duration wait = part * best - phaseOf(from);
  if (wait < Clock::duration::zero()) {
    wait += period;
  }
  return from + wait;
}

std::size_t Pacer::ThreadCount() {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Pacer::cancel(const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(mu_);
  entry->ended = true;
  if (entry->queued) {
    dequeueLocked(*entry);
  }
  if (entry->running && entry->runner != std::this_thread::get_id()) {
    runEndedCv_.wait(lock, [&] { return !entry->running; });
  }
}

void Pacer::runBy(const std::shared_ptr<Entry>& entry, Clock::time_point when) {
  std::lock_guard lock(mu_);
  if (entry->ended) {
    return;
  }
  if (entry->running) {
    entry->runBy = entry->runBy ? std::min(*entry->runBy, when) : when;
    return;
  }
  if (entry->queued && when < entry->key.first) {
    dequeueLocked(*entry);
    enqueueLocked(entry, when);
  }
}

void Pacer::enqueueLocked(const std::shared_ptr<Entry>& entry, Clock::time_point due) {
  entry->key = {due, nextOrder_++};
  entry->queued = true;
  const auto placed = queue_.emplace(entry->key, entry).first;
  if (placed == queue_.begin()) {
    frontChangedLocked();
  }
}

void Pacer::dequeueLocked(Entry& entry) {
  queue_.erase(entry.key);
  entry.queued = false;
}

std::optional<Pacer::Clock::time_point> Pacer::frontLocked() const {
  if (queue_.empty()) {
    return std::nullopt;
  }
  return queue_.begin()->first.first;
}

void Pacer::frontChangedLocked() {
  const Clock::time_point front = queue_.begin()->first.first;
  if (timerIdle_) {
    timerCv_.notify_one();
  }
  if (backstopIdle_ && front + settings_.stallLimit < backstopWake_) {
    backstopCv_.notify_one();
  }
}

void Pacer::spawnLocked() {
  const auto self = workers_.emplace(workers_.end());
  *self = std::jthread([this, self] { workerMain(self); });
}

void Pacer::keepOneIdleLocked() {
  if (timerIdle_ || backstopIdle_) {
    return;
  }
  if (followers_ > 0) {
    followerCv_.notify_one();
  } else {
    spawnLocked();
  }
}

void Pacer::callHelperLocked(Clock::time_point now) {
  if (activeLocked() + helpersCalled_ >= settings_.parallel || queue_.empty() ||
      queue_.begin()->first.first > now + settings_.slack) {
    return;
  }
  ++helpersCalled_;
  if (followers_ > 0) {
    followerCv_.notify_one();
  } else {
    spawnLocked();
  }
}

std::size_t Pacer::activeLocked() const {
  return running_.size() - stalled_;
}

bool Pacer::runDueLocked(std::unique_lock<std::mutex>& lock) {
  bool ran = false;
  while (!stopping_ && !queue_.empty() && activeLocked() < settings_.parallel) {
    const Clock::time_point now = Clock::now();
    auto front = queue_.begin();
    const Clock::time_point due = front->first.first;
    if (due > now + settings_.slack) {
      break;
    }
    std::shared_ptr<Entry> entry = front->second;
    dequeueLocked(*entry);
    entry->running = true;
    entry->runner = std::this_thread::get_id();
    if (!ran) {
      keepOneIdleLocked();
    }
    ran = true;
    running_.push_back(entry.get());
    callHelperLocked(now);
    Workers ended;
    ended.swap(ended_);
    lock.unlock();
    ended.clear();  // joins threads that have left their loop
    std::optional<Clock::time_point> next = entry->job(std::max(now, due));
    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), entry.get()));
    if (entry->stalled) {
      entry->stalled = false;
      --stalled_;
    }
    entry->running = false;
    entry->runner = {};
    if (entry->runBy && next) {
      next = std::min(*next, *entry->runBy);
    }
    entry->runBy.reset();
    if (!next || entry->ended) {
      // A canceller marks the job ended before it waits, so every wait ends here.
      entry->ended = true;
      runEndedCv_.notify_all();
    } else {
      enqueueLocked(entry, *next);
    }
  }
  return ran;
}

void Pacer::workerMain(Workers::iterator self) {
  std::unique_lock lock(mu_);
  // A thread started or woken as a helper answers the call by looking for due jobs at once.
  const auto answerCall = [this] {
    if (helpersCalled_ > 0) {
      --helpersCalled_;
    }
  };
  answerCall();
  while (!stopping_) {
    if (runDueLocked(lock)) {
      continue;
    }
    // While the threads that may run jobs are all busy, a timer would find its due job
    // waiting and wake at once, again and again: the runners take the queue on as they finish.
    if (!timerIdle_ && activeLocked() < settings_.parallel) {
      timerIdle_ = true;
      if (const auto front = frontLocked()) {
        timerCv_.wait_until(lock, *front);
      } else {
        timerCv_.wait(lock);
      }
      timerIdle_ = false;
      continue;
    }
    if (!backstopIdle_) {
      backstopIdle_ = true;
      const auto front = frontLocked();
      backstopWake_ = front ? *front + settings_.stallLimit : Clock::time_point::max();
      if (front) {
        backstopCv_.wait_until(lock, backstopWake_);
      } else {
        backstopCv_.wait(lock);
      }
      backstopIdle_ = false;
      const auto late = frontLocked();
      if (late && *late + settings_.stallLimit <= Clock::now()) {
        // Whoever should run the queue is stuck in a job: those running now stop counting
        // against the limit, and this thread takes the queue over, with another idle behind.
        for (Entry* running : running_) {
          if (!running->stalled) {
            running->stalled = true;
            ++stalled_;
          }
        }
        runDueLocked(lock);
      }
      continue;
    }
    ++followers_;
    const bool woken = followerCv_.wait_for(lock, settings_.idleExit) == std::cv_status::no_timeout;
    --followers_;
    if (woken) {
      answerCall();
    }
    if (!woken && !stopping_ && workers_.size() > kBaseThreads) {
      ended_.splice(ended_.end(), workers_, self);
      return;
    }
  }
}

}  // namespace base
