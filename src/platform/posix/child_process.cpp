/*
 * Runs this executable again as a child process through posix_spawn, with a chosen environment and
 * its standard error piped back to the parent. PosixChild owns the pipe's read end and the pid.
 * Signalling and reaping share one mutex and a cached exit, so no signal is sent after the reap
 * and later waits return the cached result. Destroying a child that was never reaped kills it and
 * waits for it.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

base::Error errnoError(const char* what, int code) {
  return base::Error(std::string(what) + ": " + std::strerror(code),
                     std::error_code(code, std::generic_category()));
}

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, int errorFd) : pid_(pid), errorFd_(errorFd) {}
  ~PosixChild() override {
    close(errorFd_);
    // Kill is followed by Wait so that a child dropped without being reaped does not stay a
    // zombie.
    if (!exit_) {
      Kill();
      Wait();
    }
  }

  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;

  int Pid() const override { return pid_; }

  base::Result<std::size_t> ReadErrorStream(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = read(errorFd_, buffer, size);
      if (n >= 0)
        return static_cast<std::size_t>(n);
      // Interrupted reads are retried. 0 is returned once every write end of the pipe has been
      // closed.
      if (errno != EINTR)
        return errnoError("read child error stream", errno);
    }
  }

  void ForwardInterrupt() override { sendSignal(SIGINT); }
  void ForwardTerminate() override { sendSignal(SIGTERM); }
  void Kill() override { sendSignal(SIGKILL); }

  std::optional<ChildExit> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto done = reap())
        return done;
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      // Reaping is tried before the deadline check, so a timeout of 0 checks exactly once, and
      // later checks come about every 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Polls rather than blocking in waitpid, which would hold the lock that signals need.
  ChildExit Wait() override {
    for (;;) {
      if (auto done = WaitFor(std::chrono::hours(1)))
        return *done;
    }
  }

 private:
  void sendSignal(int signal) {
    std::lock_guard lock(mu_);
    if (!exit_)
      kill(pid_, signal);
  }

  std::optional<ChildExit> reap() {
    std::lock_guard lock(mu_);
    if (exit_)
      return exit_;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    // 0 means the child still runs, and EINTR leaves the reap to the next poll. Any other waitpid
    // failure is recorded as exit code 1.
    if (done == 0 || (done < 0 && errno == EINTR))
      return std::nullopt;
    ChildExit result;
    if (done > 0 && WIFSIGNALED(status)) {
      result.bySignal = true;
      result.signal = WTERMSIG(status);
    } else if (done > 0 && WIFEXITED(status)) {
      result.code = WEXITSTATUS(status);
    } else {
      result.code = 1;
    }
    // Cached so that later waits and signals see the child as ended.
    exit_ = result;
    return exit_;
  }

  const pid_t pid_;
  const int errorFd_;
  // Signals are sent and the child reaped under one lock, so that a signal never reaches a
  // process that reused the pid.
  std::mutex mu_;
  std::optional<ChildExit> exit_;
};

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> StartSelfAsChild(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    // An inherited entry is dropped when it starts with an extra's name followed by '='. Extra
    // "MODE" drops "MODE=x" but keeps "MODE2=y". The extras are then appended at the end.
    for (const auto& [name, value] : extraEnvironment)
      replaced = replaced || (text.substr(0, name.size() + 1) == name + "=");
    if (!replaced)
      environment.emplace_back(text);
  }
  for (const auto& [name, value] : extraEnvironment)
    environment.push_back(name + "=" + value);

  // argv and envp point into args and environment, which stay alive until posix_spawn returns.
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on its standard error
  // stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return errnoError("create pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked and no ignored signals of ours, whatever this thread has.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // /proc/self/exe names this process's own executable on Linux. posix_spawn returns its error
  // number rather than setting errno.
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its write end so that ReadErrorStream can see 0 once the child's copy closes.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return errnoError("start child process", rc);
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(pid, pipeFds[0]));
}

std::string SignalName(int signal) {
  // sigabbrev_np gives the name without "SIG", or null for an unknown number.
  const char* abbreviation = sigabbrev_np(signal);
  if (abbreviation != nullptr)
    return std::string("SIG") + abbreviation;
  return std::to_string(signal);
}

}  // namespace platform

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace platform {

bool TieToParentProcess(int parentPid) {
#ifdef __linux__
  // The kernel then sends SIGTERM to this process when its parent ends.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    return false;
  // The parent may have ended before the request was in place.
  if (getppid() != parentPid)
    std::_Exit(0);
  return true;
#else
  (void)parentPid;
  return false;
#endif
}

int CurrentProcessId() {
  return static_cast<int>(getpid());
}

}  // namespace platform
