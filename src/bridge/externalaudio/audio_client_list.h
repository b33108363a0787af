#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bridge/externalaudio/audio_context.h"

// The one audio library context of the process and the objects that hold devices open on it.
// Because every such object is registered, the context can be replaced while they are parked.
namespace bridge::externalaudio {

// An object that holds devices open on the shared context.
class ExternalAudioClient {
 public:
  virtual ~ExternalAudioClient() = default;
  // Closes every device the client holds; the context is about to be destroyed. Called under
  // the package lock during a restart: must not call back into this package.
  virtual void OnBeforeStop() = 0;
  // Opens the devices again on the new context.
  virtual base::Error OnRestarted() = 0;
  // How the client is named in the registration log lines.
  virtual std::string Describe() const = 0;
};

struct AudioClientList {
  bool initialized = false;
  std::unique_ptr<AudioContext> CtxAlloc;
  // Counts the contexts made for CtxAlloc. Device indices and open devices belong to one
  // context: a client that looked devices up on an older one must look again.
  std::uint64_t generation = 0;
  // In order of registration; each client unregisters itself before it is destroyed.
  std::vector<ExternalAudioClient*> clients;
};

// The process-wide list; fields are guarded by AudioLibraryMutex().
AudioClientList& GetAudioLibraryInstance();
std::mutex& AudioLibraryMutex();

// The package lock for a process about to end, taken once the call in progress, if any, has
// returned (waiting at most limit; empty when it did not return in time). Kept until the end,
// it lets no further call begin. A process must not end inside the audio library: on Linux,
// JACK's client library, which PortAudio starts and stops with every context, keeps a lock in
// shared memory while it opens and closes its store, and a process that ends holding it makes
// every later start of the library, in any process, wait for ever.
std::unique_lock<std::mutex> HoldAudioLibraryForExit(std::chrono::milliseconds limit);
// The limit for an ending process: a device listing takes about 0.1 s.
inline constexpr std::chrono::seconds kAudioLibraryExitWait{5};

// Registers a client, creating the context when none exists. A client that could not get a
// context is not registered.
base::Error OnAudioCreated(ExternalAudioClient& client);
// Parks and unregisters a client; the last one to leave destroys the context.
base::Error OnAudioTerminate(ExternalAudioClient& client);
// Parks every client, replaces the context and resumes the clients.
base::Error RestartAudioLibrary();

struct AudioDeviceNameLists {
  std::vector<std::string> playbacks;
  std::vector<std::string> captures;
};

// Names of all playback and capture devices. Without a shared context a temporary one is
// used and destroyed again; a failed enumeration leaves its list empty.
base::Result<AudioDeviceNameLists> GetAllAudioDeviceNames();

// The devices of the shared context; fails when no context exists.
base::Result<std::vector<DeviceInfo>> GetContextDevices(DeviceType type);

// Runs fn(context) under the package lock; context is null when none exists.
template <typename Fn>
auto WithAudioContext(Fn&& fn) {
  std::lock_guard lock(AudioLibraryMutex());
  return std::forward<Fn>(fn)(GetAudioLibraryInstance().CtxAlloc.get());
}

// The generation of the current shared context; readable without the package lock.
std::uint64_t AudioContextGeneration();

// The error of every operation that needs the shared context when there is none.
base::Error ContextNotInitializedError();

}  // namespace bridge::externalaudio
