/*
 * Implements the shared fuzz helpers: an abort that reports a broken invariant, one scratch folder
 * per process, a logger that drops entries, and cutting an input at NUL bytes. The scratch folder
 * is made once, on the first ScratchDir call, and its removal is registered with atexit in that
 * same call. QuietProcessLog closes the process log with that folder as the working directory,
 * then switches back.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace fuzz {

void Fail(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "\n==== invariant broken at %s:%d: %.*s\n", file, line,
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

std::filesystem::path makeScratchDir() {
  std::error_code ignored;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, ignored))
    base = std::filesystem::temp_directory_path();
  // The process id in the name keeps fuzz processes running side by side out of each other's
  // folders.
  std::filesystem::path dir = base / ("rez-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

class DiscardSink final : public logging::LogSink {
 public:
  void WriteEntry(std::string_view) override {}
};

void removeScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchDir(), ignored);
}

}  // namespace

const std::filesystem::path& ScratchDir() {
  // Function-local statics make the folder once, on first use; later calls return the same path.
  static const std::filesystem::path dir = makeScratchDir();
  // Registered after the path is made, so it runs before the path is destroyed.
  static const bool cleanup = (std::atexit(removeScratchDir), true);
  (void)cleanup;
  return dir;
}

logging::Logger SilentLogger() {
  return logging::Logger(std::make_shared<DiscardSink>());
}

void QuietProcessLog() {
  // The previous working directory is restored, so relative paths used after this call resolve as
  // before.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(ScratchDir());
  logging::LoggerClose();
  std::filesystem::current_path(previous);
}

std::vector<std::string_view> SplitAtNul(const std::uint8_t* data, std::size_t size,
                                         std::size_t maxParts) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  // The last part takes whatever is left, NULs included: "a\0b\0c\0d" with maxParts 3 gives "a",
  // "b" and "c\0d"; with no NUL the whole input is one part; the result never has fewer than one
  // part.
  while (parts.size() + 1 < maxParts) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos)
      break;
    parts.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  parts.push_back(rest);
  return parts;
}

}  // namespace fuzz
