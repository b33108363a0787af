#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/logs.h"

// What every fuzz target shares: the invariant check that turns a broken rule into a crash the
// fuzzer records, a quiet process log, a scratch folder, and the cutting of one input into parts.
namespace fuzz {

// Reports the broken invariant on standard error and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, std::string_view what);

#define FUZZ_CHECK(cond)                       \
  do {                                         \
    if (!(cond))                               \
      ::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

// Drops every line of the process's category loggers. The process log opens its default file in
// the working directory on first use; that happens inside the scratch folder, so no stray log
// file is left where the fuzzer runs.
void QuietProcessLog();

// A logger that drops every line, for the objects that take their own.
logging::Logger SilentLogger();

// A folder of this process's own, on a memory file system when there is one; removed at exit.
const std::filesystem::path& ScratchDir();

// The input cut at every NUL byte. JSON text never holds a raw NUL, so a target that reads
// several documents (a file and its overlays, a request's parts) takes them from one input.
std::vector<std::string_view> SplitAtNul(const std::uint8_t* data, std::size_t size,
                                         std::size_t maxParts);

}  // namespace fuzz
