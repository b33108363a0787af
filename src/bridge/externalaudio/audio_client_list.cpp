/*
 * Manages the process's single audio library context and the clients registered on it, all under
 * AudioLibraryMutex. The first client to register creates the context, and the last one to leave
 * destroys it. A restart parks every client under the lock, installs a fresh context, and resumes
 * the clients after the lock is released. Each installed context raises a generation counter,
 * mirrored in an atomic for readers without the lock. Device listings use the shared context, or a
 * temporary one when none exists.
 */
#include "bridge/externalaudio/audio_client_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "log/logs.h"

namespace bridge::externalaudio {

namespace {

std::vector<std::string> namesOf(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const auto& device : devices)
    names.push_back(device.name);
  return names;
}

std::vector<std::string> listNames(AudioContext& context, DeviceType type) {
  auto devices = context.GetDevices(type);
  // An enumeration error becomes an empty list rather than a failure of the caller.
  return devices ? namesOf(*devices) : std::vector<std::string>{};
}

// Mirrors AudioClientList::generation for readers without the lock.
std::atomic<std::uint64_t> currentGeneration{0};

// Must be called with AudioLibraryMutex held. The release store pairs with the acquire load in
// AudioContextGeneration, so a reader seeing a new number knows its device lookups belong to an
// older context.
void installContext(AudioClientList& list, std::unique_ptr<AudioContext> context) {
  list.CtxAlloc = std::move(context);
  list.initialized = true;
  ++list.generation;
  currentGeneration.store(list.generation, std::memory_order_release);
}

}  // namespace

std::mutex& AudioLibraryMutex() {
  static std::mutex mu;
  return mu;
}

std::unique_lock<std::mutex> HoldAudioLibraryForExit(std::chrono::milliseconds limit) {
  // Polled rather than a timed mutex: the sanitizers do not see timed locks taken.
  constexpr auto kPoll = std::chrono::milliseconds(2);
  std::unique_lock lock(AudioLibraryMutex(), std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Retries every 2 ms until the lock is taken or the deadline passes. An empty lock is returned
  // when the call in progress did not finish in time.
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return {};
    std::this_thread::sleep_for(kPoll);
  }
  return lock;
}

AudioClientList& GetAudioLibraryInstance() {
  static AudioClientList list;
  return list;
}

base::Error ContextNotInitializedError() {
  return base::Error("audio context is not initialized");
}

base::Error OnAudioCreated(ExternalAudioClient& client) {
  logging::StdLogger().Printf("OnAudioCreated called for {}", client.Describe());
  std::lock_guard lock(AudioLibraryMutex());
  auto& list = GetAudioLibraryInstance();
  if (!list.initialized) {
    // The context is created under the lock, so two clients registering at once cannot both create
    // one.
    auto context = CreateAudioContext();
    if (!context)
      return context.error();
    installContext(list, std::move(context).value());
  }
  list.clients.push_back(&client);
  return {};
}

base::Error OnAudioTerminate(ExternalAudioClient& client) {
  logging::StdLogger().Printf("OnAudioTerminate called for {}", client.Describe());
  // The client closes its devices before the lock is taken, even if it then turns out not to be
  // registered.
  client.OnBeforeStop();
  std::lock_guard lock(AudioLibraryMutex());
  auto& list = GetAudioLibraryInstance();
  auto it = std::find(list.clients.begin(), list.clients.end(), &client);
  if (it == list.clients.end())
    return base::Error("AudioClient is not registered");
  list.clients.erase(it);
  // initialized is cleared together with the context, so the next registration creates a fresh
  // one.
  if (list.clients.empty() && list.initialized) {
    list.initialized = false;
    list.CtxAlloc.reset();
  }
  return {};
}

base::Error RestartAudioLibrary() {
  logging::StdLogger().Print("RestartAudioLibrary called");
  std::vector<ExternalAudioClient*> parked;
  {
    std::lock_guard lock(AudioLibraryMutex());
    auto& list = GetAudioLibraryInstance();
    if (list.initialized) {
      // Only clients of a live context are parked and later resumed. When none existed, a context
      // is still created.
      parked = list.clients;
      for (auto* client : parked)
        client->OnBeforeStop();
    }
    // The old context is destroyed before the new one is made, so two sessions never exist at
    // once. If creation fails, the parked clients stay registered with no context.
    list.CtxAlloc.reset();
    auto context = CreateAudioContext();
    if (!context) {
      list.initialized = false;
      return context.error().Wrap("failed to initialize audio context: ");
    }
    installContext(list, std::move(context).value());
  }
  std::vector<base::Error> failures;
  // OnRestarted runs after the lock is released. A client reopening its devices may call this
  // package's locked functions there without blocking on its own restart.
  for (auto* client : parked) {
    if (auto err = client->OnRestarted()) {
      logging::StdLogger().Printf("Client OnRestarted error: {}", err.message());
      failures.push_back(err);
    }
  }
  if (failures.empty())
    return {};
  // Two failures produce "2 clients failed to restart:" followed by one indented line per error,
  // numbered from 0.
  std::string text = fmt::format("{} clients failed to restart:", failures.size());
  for (std::size_t j = 0; j < failures.size(); ++j)
    text += fmt::format("\n  error[{}] {}", j, failures[j].message());
  return base::Error(text);
}

base::Result<AudioDeviceNameLists> GetAllAudioDeviceNames() {
  std::lock_guard lock(AudioLibraryMutex());
  auto& list = GetAudioLibraryInstance();
  // Declared after the lock, so a temporary context is destroyed before the lock is released.
  std::unique_ptr<AudioContext> temporary;
  AudioContext* context = list.CtxAlloc.get();
  if (context == nullptr) {
    auto created = CreateAudioContext();
    if (!created)
      return created.error();
    temporary = std::move(created).value();
    context = temporary.get();
  }
  AudioDeviceNameLists names;
  names.playbacks = listNames(*context, DeviceType::Playback);
  names.captures = listNames(*context, DeviceType::Capture);
  return names;
}

std::uint64_t AudioContextGeneration() {
  return currentGeneration.load(std::memory_order_acquire);
}

base::Result<std::vector<DeviceInfo>> GetContextDevices(DeviceType type) {
  std::lock_guard lock(AudioLibraryMutex());
  auto& list = GetAudioLibraryInstance();
  if (list.CtxAlloc == nullptr)
    return ContextNotInitializedError();
  return list.CtxAlloc->GetDevices(type);
}

}  // namespace bridge::externalaudio
