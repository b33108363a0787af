#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/windows/command_line.h"

namespace platform {
namespace {

// Signal numbers the Windows C runtime does not define; the POSIX numbers, which none of its
// own signals use.
constexpr int kSignalTrap = 5;
constexpr int kSignalBus = 7;
constexpr int kSignalKill = 9;

// The exit status Kill gives the child; with the kill flag set it reads as ended by SIGKILL.
constexpr DWORD kKilledExitCode = 137;

// How an exit status that is an exception code (or the C runtime's abort status) reads as a
// signal. Any other status is the child's own exit code.
struct CrashCode {
  DWORD code;
  int signal;
};
constexpr CrashCode kCrashCodes[] = {
    {0x00000003, SIGABRT},      // abort() of the Microsoft C runtimes when it does not fail fast
    {0x80000001, SIGSEGV},      // STATUS_GUARD_PAGE_VIOLATION
    {0x80000002, kSignalBus},   // STATUS_DATATYPE_MISALIGNMENT
    {0x80000003, kSignalTrap},  // STATUS_BREAKPOINT
    {0x80000004, kSignalTrap},  // STATUS_SINGLE_STEP
    {0xC0000005, SIGSEGV},      // STATUS_ACCESS_VIOLATION
    {0xC0000006, kSignalBus},   // STATUS_IN_PAGE_ERROR
    {0xC000001D, SIGILL},       // STATUS_ILLEGAL_INSTRUCTION
    {0xC0000025, SIGABRT},      // STATUS_NONCONTINUABLE_EXCEPTION
    {0xC0000026, SIGABRT},      // STATUS_INVALID_DISPOSITION
    {0xC000008C, SIGSEGV},      // STATUS_ARRAY_BOUNDS_EXCEEDED
    {0xC000008D, SIGFPE},       // STATUS_FLOAT_DENORMAL_OPERAND
    {0xC000008E, SIGFPE},       // STATUS_FLOAT_DIVIDE_BY_ZERO
    {0xC000008F, SIGFPE},       // STATUS_FLOAT_INEXACT_RESULT
    {0xC0000090, SIGFPE},       // STATUS_FLOAT_INVALID_OPERATION
    {0xC0000091, SIGFPE},       // STATUS_FLOAT_OVERFLOW
    {0xC0000092, SIGFPE},       // STATUS_FLOAT_STACK_CHECK
    {0xC0000093, SIGFPE},       // STATUS_FLOAT_UNDERFLOW
    {0xC0000094, SIGFPE},       // STATUS_INTEGER_DIVIDE_BY_ZERO
    {0xC0000095, SIGFPE},       // STATUS_INTEGER_OVERFLOW
    {0xC0000096, SIGILL},       // STATUS_PRIVILEGED_INSTRUCTION
    {0xC00000FD, SIGSEGV},      // STATUS_STACK_OVERFLOW
    {0xC000013A, SIGINT},       // STATUS_CONTROL_C_EXIT: ended by a Ctrl+C or Ctrl+Break event
    {0xC00002B4, SIGFPE},       // STATUS_FLOAT_MULTIPLE_FAULTS
    {0xC00002B5, SIGFPE},       // STATUS_FLOAT_MULTIPLE_TRAPS
    {0xC0000374, SIGABRT},      // STATUS_HEAP_CORRUPTION
    {0xC0000409, SIGABRT},      // STATUS_STACK_BUFFER_OVERRUN: fail-fast, also abort() of the UCRT
    {0xC0000417, SIGABRT},      // STATUS_INVALID_CRUNTIME_PARAMETER
    {0xC0000420, SIGABRT},      // STATUS_ASSERTION_FAILURE
    {0xE06D7363, SIGABRT},      // a C++ exception no handler caught
};

base::Error windowsError(const char* what, DWORD code) {
  return base::Error(fmt::format("{}: Windows error {}", what, static_cast<unsigned long>(code)),
                     std::error_code(static_cast<int>(code), std::system_category()));
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this)
      CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

class WindowsChild : public ChildProcess {
 public:
  WindowsChild(UniqueHandle process, DWORD pid, UniqueHandle errorRead, UniqueHandle job)
      : process_(std::move(process)),
        pid_(pid),
        errorRead_(std::move(errorRead)),
        job_(std::move(job)) {}
  ~WindowsChild() override {
    errorRead_.reset();
    if (!hasEnded()) {
      Kill();
      Wait();
    }
  }

  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;

  int Pid() const override { return static_cast<int>(pid_); }

  base::Result<std::size_t> ReadErrorStream(char* buffer, std::size_t size) override {
    if (size == 0)
      return std::size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
      DWORD got = 0;
      if (ReadFile(errorRead_.get(), buffer, want, &got, nullptr)) {
        // A zero-length write by the child also completes a read; only a broken pipe is the end.
        if (got > 0)
          return static_cast<std::size_t>(got);
        continue;
      }
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE)
        return std::size_t{0};
      return windowsError("read child error stream", code);
    }
  }

  // The child runs in a process group of its own, so the event reaches it (and what it
  // started) but not this process.
  void ForwardInterrupt() override { sendBreak(); }
  // A console program has no termination request apart from the console's events, and of those
  // only Ctrl+C and Ctrl+Break can be sent to one process group; Ctrl+C is disabled in a new
  // group, so Ctrl+Break serves for both requests.
  void ForwardTerminate() override { sendBreak(); }

  void Kill() override {
    // Set first: a waiter may see the child end before TerminateProcess returns.
    killed_ = true;
    TerminateProcess(process_.get(), kKilledExitCode);
  }

  std::optional<ChildExit> WaitFor(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Rounded up so that the wait never ends before the deadline.
      const DWORD step = static_cast<DWORD>(
          std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 24 * 3600 * 1000));
      const DWORD waited = WaitForSingleObject(process_.get(), step);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_FAILED)
        return exitOf(waited);
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
    }
  }

  ChildExit Wait() override { return exitOf(WaitForSingleObject(process_.get(), INFINITE)); }

 private:
  bool hasEnded() const { return WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT; }

  void sendBreak() {
    // The open process handle keeps the id from being reused, so the group is still the child's.
    if (!hasEnded())
      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_);
  }

  ChildExit exitOf(DWORD waited) const {
    ChildExit result;
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process_.get(), &code)) {
      result.code = 1;
      return result;
    }
    if (killed_ && code == kKilledExitCode) {
      result.bySignal = true;
      result.signal = kSignalKill;
      return result;
    }
    for (const auto& crash : kCrashCodes) {
      if (crash.code == code) {
        result.bySignal = true;
        result.signal = crash.signal;
        return result;
      }
    }
    result.code = static_cast<int>(code);
    return result;
  }

  const UniqueHandle process_;
  const DWORD pid_;
  UniqueHandle errorRead_;
  // Closing the job, also when this process ends in any way, ends the child.
  const UniqueHandle job_;
  std::atomic<bool> killed_{false};
};

base::Result<std::wstring> toUtf16(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos)
    return base::Errorf("{} contains a NUL character", what);
  if (text.empty())
    return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return base::Errorf("{} is too long", what);
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0)
    return base::Errorf("{} is not valid UTF-8", what);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

base::Result<std::wstring> commandLine(const std::vector<std::string>& args) {
  if (args.empty())
    return base::Error("no program name given");
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto arg = toUtf16(args[i], "argument");
    if (!arg)
      return arg.error();
    if (i == 0) {
      // The program name ends at the next quote, with no escapes, so it cannot hold one.
      if (arg->find(L'"') != std::wstring::npos)
        return base::Error("program name contains a quote");
      line.append(L"\"").append(*arg).append(L"\"");
    } else {
      line.push_back(L' ');
      windows::AppendArgument(line, *arg);
    }
  }
  return line;
}

// A variable's name; names of the hidden per-drive variables ("=C:=C:\dir") start with '='.
std::wstring_view nameOf(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

struct EnvironmentStringsFree {
  void operator()(wchar_t* strings) const { FreeEnvironmentStringsW(strings); }
};

// The current environment with the extra variables set, as the sorted block CreateProcessW takes.
base::Result<std::wstring> environmentBlock(
    const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  std::vector<std::wstring> extra;
  for (const auto& [name, value] : extraEnvironment) {
    if (name.empty() || name.find('=') != std::string::npos)
      return base::Errorf("invalid environment variable name '{}'", name);
    auto wideName = toUtf16(name, "environment variable name");
    if (!wideName)
      return wideName.error();
    auto wideValue = toUtf16(value, "environment variable value");
    if (!wideValue)
      return wideValue.error();
    extra.push_back(*wideName + L"=" + *wideValue);
  }

  std::vector<std::wstring> entries;
  std::unique_ptr<wchar_t, EnvironmentStringsFree> current(GetEnvironmentStringsW());
  if (!current)
    return windowsError("read environment", GetLastError());
  for (const wchar_t* entry = current.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::wstring& added) {
      return sameName(nameOf(added), nameOf(text));
    });
    if (!replaced)
      entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());

  // The system expects the block sorted by name, case-insensitively and without regard to locale.
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const auto nameA = nameOf(a);
        const auto nameB = nameOf(b);
        return CompareStringOrdinal(nameA.data(), static_cast<int>(nameA.size()), nameB.data(),
                                    static_cast<int>(nameB.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const auto& entry : entries)
    block.append(entry).push_back(L'\0');
  if (block.empty())
    block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of one of this process's standard handles; empty when it has none.
base::Result<UniqueHandle> inheritableStandardHandle(DWORD which) {
  const HANDLE original = GetStdHandle(which);
  if (original == nullptr || original == INVALID_HANDLE_VALUE)
    return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return windowsError("duplicate standard handle", GetLastError());
  return UniqueHandle(copy);
}

class AttributeList {
 public:
  AttributeList() = default;
  ~AttributeList() {
    if (initialised_)
      DeleteProcThreadAttributeList(list());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  base::Error Init(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    if (!InitializeProcThreadAttributeList(list(), count, 0, &size))
      return windowsError("prepare process attributes", GetLastError());
    initialised_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<std::byte[]> storage_;
  bool initialised_ = false;
};

// A job that ends the child when its last handle, held by the child's owner in this process,
// closes; also when this process is killed. It keeps the error-reporting dialog away too, so
// that a crash ends the child at once instead of waiting for someone to close the dialog.
// Empty when the system refuses (the child then runs untied).
UniqueHandle tieToThisProcess(HANDLE process) {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job)
    return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits)) ||
      !AssignProcessToJobObject(job.get(), process))
    job.reset();
  return job;
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> StartSelfAsChild(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  auto program = windows::ModulePath();
  if (!program)
    return program.error();
  auto line = commandLine(args);
  if (!line)
    return line.error();
  auto environment = environmentBlock(extraEnvironment);
  if (!environment)
    return environment.error();

  auto input = inheritableStandardHandle(STD_INPUT_HANDLE);
  if (!input)
    return input.error();
  auto output = inheritableStandardHandle(STD_OUTPUT_HANDLE);
  if (!output)
    return output.error();
  HANDLE rawRead = nullptr;
  HANDLE rawWrite = nullptr;
  if (!CreatePipe(&rawRead, &rawWrite, nullptr, 0))
    return windowsError("create pipe", GetLastError());
  UniqueHandle errorRead(rawRead);
  UniqueHandle errorWrite(rawWrite);
  if (!SetHandleInformation(errorWrite.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return windowsError("create pipe", GetLastError());

  // Only these handles reach the child, whatever else in this process is inheritable.
  std::vector<HANDLE> inherited{errorWrite.get()};
  if (*input)
    inherited.push_back(input->get());
  if (*output)
    inherited.push_back(output->get());
  AttributeList attributes;
  if (auto err = attributes.Init(1))
    return err;
  if (!UpdateProcThreadAttribute(attributes.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                 nullptr))
    return windowsError("prepare process attributes", GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = output->get();
  startup.StartupInfo.hStdError = errorWrite.get();
  startup.lpAttributeList = attributes.list();

  // Suspended until it is in the job, so that it never runs untied while the job can be had.
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program->c_str(), line->data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED |
                          EXTENDED_STARTUPINFO_PRESENT,
                      environment->data(), nullptr, &startup.StartupInfo, &started))
    return windowsError("start child process", GetLastError());
  UniqueHandle process(started.hProcess);
  UniqueHandle thread(started.hThread);
  // The child holds its own copy now; ours would keep the pipe open after the child ended.
  errorWrite.reset();

  UniqueHandle job = tieToThisProcess(process.get());
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), INFINITE);
    return windowsError("start child process", code);
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<WindowsChild>(
      std::move(process), started.dwProcessId, std::move(errorRead), std::move(job)));
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGTERM:
      return "SIGTERM";
    case SIGBREAK:
      return "SIGBREAK";
    case SIGABRT:
    case SIGABRT_COMPAT:
      return "SIGABRT";
    case kSignalTrap:
      return "SIGTRAP";
    case kSignalBus:
      return "SIGBUS";
    case kSignalKill:
      return "SIGKILL";
    default:
      return std::to_string(signal);
  }
}

// The supervising process puts the child into a job that ends it when the supervisor ends (see
// StartSelfAsChild), before the child runs at all; the child only checks that the tie is there.
bool TieToParentProcess(int /*parentPid*/) {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob)
    return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits), nullptr))
    return false;
  return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
}

int CurrentProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

}  // namespace platform
