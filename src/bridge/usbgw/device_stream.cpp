/*
 * Wraps one one-way PortAudio stream per device. Open builds 16-bit parameters with at least
 * kMinimumLatency and gives the library a Tap, through which onDeviceData stamps each period's
 * time and forwards it to the DeviceCallback. Every library call here takes one process-wide
 * mutex. Start stamps the time and sets started_, Stalled compares the last stamp against a limit,
 * and Stop, Abort and the destructor end the stream.
 */
#include "bridge/usbgw/device_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <mutex>

#include "bridge/externalaudio/library_noise.h"

namespace bridge::usbgw {

namespace {

// Seconds of audio a device holds at the least. Packets reach playback at an uneven pace, and
// sound servers under-run at low rates with the short default (35 ms for PulseAudio), dropping
// what the device held; a radio link does not mind a tenth of a second.
constexpr double kMinimumLatency = 0.1;

// A function-local static exists on first use, whatever the order of static initialisation.
std::mutex& streamCallsMutex() {
  static std::mutex mu;
  return mu;
}

// The library's text becomes the error message; paNoError gives the empty error.
base::Error paError(PaError code) {
  if (code == paNoError)
    return {};
  return base::Error(Pa_GetErrorText(code));
}

// steady_clock, so wall-clock changes cannot make a stream look stalled or fresh.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int onDeviceData(const void* input, void* output, unsigned long frames,
                 const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
  auto* tap = static_cast<DeviceStream::Tap*>(user);
  // Relaxed order suffices: only this time value is published, and Stalled reads it as a rough
  // age.
  tap->lastCallNs.store(nowNs(), std::memory_order_relaxed);
  tap->callback->OnPeriod(static_cast<const std::int16_t*>(input),
                          static_cast<std::int16_t*>(output), frames);
  // Always continues; the stream ends only through Stop, Abort or a library error.
  return paContinue;
}

}  // namespace

base::Result<std::unique_ptr<DeviceStream>> DeviceStream::Open(externalaudio::DeviceType type,
                                                               int deviceIndex, int channels,
                                                               int sampleRate,
                                                               DeviceCallback& callback) {
  externalaudio::QuietLibraryOutput quiet;
  std::lock_guard lock(streamCallsMutex());
  const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex);
  // An index the library does not know is rejected as paInvalidDevice before any stream is opened.
  if (info == nullptr)
    return paError(paInvalidDevice);
  const bool playback = type == externalaudio::DeviceType::Playback;
  PaStreamParameters params{};
  params.device = deviceIndex;
  params.channelCount = channels;
  params.sampleFormat = paInt16;
  // Example: a device whose default high latency is 35 ms gets 0.1 s; one reporting 0.2 s keeps
  // 0.2 s.
  params.suggestedLatency = std::max(
      kMinimumLatency, playback ? info->defaultHighOutputLatency : info->defaultHighInputLatency);
  auto tap = std::make_unique<Tap>();
  tap->callback = &callback;
  PaStream* stream = nullptr;
  // The parameters are the input of a capture stream and the output of a playback stream; the
  // other direction is null. The library picks the period size.
  PaError err =
      Pa_OpenStream(&stream, playback ? nullptr : &params, playback ? &params : nullptr, sampleRate,
                    paFramesPerBufferUnspecified, paNoFlag, onDeviceData, tap.get());
  if (err != paNoError)
    return paError(err);
  // The tap moves into the stream object, so the address given to the library as user data stays
  // valid while the stream is open.
  return std::make_unique<DeviceStream>(Key{}, stream, std::move(tap));
}

DeviceStream::~DeviceStream() {
  std::lock_guard lock(streamCallsMutex());
  // Aborting a running stream first keeps destruction from waiting for queued output to play.
  if (Pa_IsStreamStopped(stream_) == 0)
    Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
}

double DeviceStream::OutputLatency() const {
  std::lock_guard lock(streamCallsMutex());
  const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
  // Zero when the library has no information about the stream.
  return info == nullptr ? 0 : info->outputLatency;
}

base::Error DeviceStream::Start() {
  std::lock_guard lock(streamCallsMutex());
  // Stamping before the start gives Stalled a fresh reference, not 0 or a time from an earlier
  // run.
  tap_->lastCallNs.store(nowNs(), std::memory_order_relaxed);
  base::Error err = paError(Pa_StartStream(stream_));
  // started_ follows the result, so a failed start is never reported as stalled.
  started_ = !err;
  return err;
}

base::Error DeviceStream::Stop() {
  std::lock_guard lock(streamCallsMutex());
  started_ = false;
  // An already stopped stream counts as success, so a second Stop, or Stop after Abort, returns no
  // error.
  if (Pa_IsStreamStopped(stream_) == 1)
    return {};
  return paError(Pa_StopStream(stream_));
}

base::Error DeviceStream::Abort() {
  std::lock_guard lock(streamCallsMutex());
  started_ = false;
  if (Pa_IsStreamStopped(stream_) == 1)
    return {};
  return paError(Pa_AbortStream(stream_));
}

bool DeviceStream::Stalled(std::chrono::milliseconds after) const {
  std::lock_guard lock(streamCallsMutex());
  // A device never started, or stopped through this class, is not stalled.
  if (!started_)
    return false;
  // Only 1 means active; 0 or an error code after a start means the stream ended by itself.
  if (Pa_IsStreamActive(stream_) != 1)
    return true;
  const auto silentNs = nowNs() - tap_->lastCallNs.load(std::memory_order_relaxed);
  // Example: with after at 500 ms and the last call 600 ms ago, 600e6 > 500e6 ns, so the device is
  // stalled.
  return silentNs > std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
}

int SampleFormatNumber() {
  return static_cast<int>(paInt16);
}

}  // namespace bridge::usbgw
