#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// Runs the periodic work of many tasks (play-out and send ticks, keep-alives) on a few shared
// threads instead of a sleeping thread each: a site with a hundred links would otherwise pay a
// thread switch for every tick of every link.
//
// One idle thread (the timer) sleeps until the earliest due time and then runs every job that
// is due; jobs due within the slack of each other share its wake-up. When several are due at
// once (the play-out ticks of links that talk at the same moments), it calls further threads
// to run them alongside, up to one per core, so the last of them is not late by the work of
// all the others. A job may block (its work may wait for a slow peer), so a second idle thread
// (the backstop) wakes when a due job has waited longer than the stall limit and takes the
// queue over, starting another thread if none is left idle; the jobs it found running no
// longer count against the per-core limit: a blocked job holds up only itself. A job never runs
// on two threads at once, and its runs keep their order.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs when due with the time of the run, never earlier than the time it was due (a run
  // may start up to the slack early); answers when it is due next, or nullopt when it has
  // ended.
  using Job = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;

  struct Settings {
    // Jobs due this soon run in the current wake-up.
    Clock::duration slack = std::chrono::microseconds(500);
    // A due job waiting this long is taken over by the backstop.
    Clock::duration stallLimit = std::chrono::milliseconds(50);
    // A thread beyond the first two ends after being idle this long.
    Clock::duration idleExit = std::chrono::seconds(30);
    // Due jobs run on at most this many threads at once, not counting jobs the backstop found
    // stalled.
    std::size_t parallel = std::max(1U, std::thread::hardware_concurrency());
  };

 private:
  struct Entry;

 public:
  // A running job. Destroying or cancelling it ends the job; a default one holds nothing.
  class Timer {
   public:
    Timer() = default;
    ~Timer() { Cancel(); }
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Brings the next run forward to `when` if it was due later; a run in progress applies it
    // to the run after. Does nothing once the job has ended.
    void RunBy(Clock::time_point when);
    // Ends the job: no run starts after this returns, and a run in progress on another
    // thread has finished. Called from within the job itself it only ends the job.
    void Cancel();

   private:
    friend class Pacer;
    Timer(Pacer* pacer, std::shared_ptr<Entry> entry) : pacer_(pacer), entry_(std::move(entry)) {}

    Pacer* pacer_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  Pacer() : Pacer(Settings{}) {}
  explicit Pacer(Settings settings) : settings_(settings) {}
  // Every timer must have ended or been cancelled; joins the threads.
  ~Pacer();

  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Schedules the job's first run at `first`. The threads start with the first job.
  [[nodiscard]] Timer Start(Clock::time_point first, Job job);

  // A time in [from, from + period) at which few jobs fall due. The period is cut into tenths
  // on the clock's grid; the queued jobs' next runs before `from + period` are counted by the
  // tenth they fall in, and the answer is the first time from `from` on that lies in the
  // least busy tenth (`from` itself when its own tenth is among them). A periodic job started
  // there shares its wake-ups with few others, so links whose messages start at the same
  // moment do not all run at the same moments, each waiting for the work of all before it.
  Clock::time_point QuietTime(Clock::time_point from, Clock::duration period);

  // Threads running now, idle ones included (for tests and benchmarks).
  std::size_t ThreadCount();

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  struct Entry {
    Job job;
    Key key;
    bool queued = false;
    bool running = false;
    bool ended = false;
    bool stalled = false;
    std::thread::id runner;
    std::optional<Clock::time_point> runBy;
  };

  using Workers = std::list<std::jthread>;

  void workerMain(Workers::iterator self);
  // Runs due jobs until none is due within the slack, while fewer than `parallel` run; false
  // when it ran none.
  bool runDueLocked(std::unique_lock<std::mutex>& lock);
  // Jobs running now that count against the limit: not those the backstop found stalled.
  std::size_t activeLocked() const;
  void enqueueLocked(const std::shared_ptr<Entry>& entry, Clock::time_point due);
  void dequeueLocked(Entry& entry);
  // A job became the earliest: the idle timer and backstop wait for the wrong time.
  void frontChangedLocked();
  // Somebody must be idle while this thread runs jobs that may block.
  void keepOneIdleLocked();
  // More jobs are due than threads run them: calls a follower, or starts one.
  void callHelperLocked(Clock::time_point now);
  void spawnLocked();
  std::optional<Clock::time_point> frontLocked() const;
  void cancel(const std::shared_ptr<Entry>& entry);
  void runBy(const std::shared_ptr<Entry>& entry, Clock::time_point when);

  const Settings settings_;
  std::mutex mu_;
  std::condition_variable timerCv_;
  std::condition_variable backstopCv_;
  std::condition_variable followerCv_;
  std::condition_variable runEndedCv_;
  std::map<Key, std::shared_ptr<Entry>> queue_;
  std::uint64_t nextOrder_ = 0;
  bool timerIdle_ = false;
  bool backstopIdle_ = false;
  Clock::time_point backstopWake_;
  std::size_t followers_ = 0;
  // Jobs running now, how many of them were found stalled, and helpers called that have not
  // yet looked for a job.
  std::vector<Entry*> running_;
  std::size_t stalled_ = 0;
  std::size_t helpersCalled_ = 0;
  bool stopping_ = false;
  Workers workers_;
  // Threads that ended when idle, joined by the next thread that runs a job, after it has
  // released the lock.
  Workers ended_;
};

}  // namespace base
