#include "bridge/externalaudio/library_noise.h"

#include <mutex>

#ifndef _WIN32
#include <dlfcn.h>

#include <cstring>
#endif

namespace bridge::externalaudio {

#ifndef _WIN32
namespace {

extern "C" {
// Matches snd_lib_error_handler_t.
static void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
// Matches the JACK error and info callbacks.
static void ignoreJackMessage(const char*) {}
}

using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetHandler = int (*)(AlsaHandler);
using JackHandler = void (*)(const char*);
using JackSetHandler = void (*)(JackHandler);

// Looks a function up among the libraries already loaded with the audio library; absent
// when the library was built without that sound system.
template <typename Fn>
Fn loadedFunction(const char* name) {
  void* symbol = dlsym(RTLD_DEFAULT, name);
  Fn fn = nullptr;
  static_assert(sizeof(fn) == sizeof(symbol));
  std::memcpy(&fn, &symbol, sizeof(fn));
  return fn;
}

// The handlers are process-wide settings of those libraries: installing them once is enough.
void installQuietHandlers() {
  if (auto set = loadedFunction<AlsaSetHandler>("snd_lib_error_set_handler"))
    set(ignoreAlsaMessage);
  if (auto set = loadedFunction<JackSetHandler>("jack_set_error_function"))
    set(ignoreJackMessage);
  if (auto set = loadedFunction<JackSetHandler>("jack_set_info_function"))
    set(ignoreJackMessage);
}

}  // namespace

QuietLibraryOutput::QuietLibraryOutput() {
  static std::once_flag once;
  std::call_once(once, installQuietHandlers);
}
#else
QuietLibraryOutput::QuietLibraryOutput() = default;
#endif

}  // namespace bridge::externalaudio
