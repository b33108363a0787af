#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "bridge/externalaudio/audio_context.h"

namespace bridge::usbgw {

// What the audio library calls on its device thread for every period: frames of interleaved
// signed 16-bit samples in (capture) or out (playback). It runs in real time: no allocation,
// no lock that another task may hold, no wait.
class DeviceCallback {
 public:
  virtual void OnPeriod(const std::int16_t* input, std::int16_t* output,
                        std::size_t frames) noexcept = 0;

 protected:
  ~DeviceCallback() = default;
};

// One open device of the shared audio context: signed 16-bit samples, the given channel count
// and rate, the library's own period and its robust default latency, but at least 100 ms. Opening,
// starting, stopping and closing are serialised across the process, since the library keeps its
// list of open devices without a lock of its own. The device index must come from the current
// context, and every device must be closed before that context is destroyed.
class DeviceStream {
  struct Key {
    explicit Key() = default;
  };

 public:
  // What the library's device thread calls: the callback, and when it last did.
  struct Tap {
    DeviceCallback* callback = nullptr;
    std::atomic<std::int64_t> lastCallNs{0};
  };

  // Opens the device; the callback must outlive the stream.
  static base::Result<std::unique_ptr<DeviceStream>> Open(externalaudio::DeviceType type,
                                                          int deviceIndex, int channels,
                                                          int sampleRate, DeviceCallback& callback);
  // Stops the device if it runs (dropping what it has not played) and closes it.
  ~DeviceStream();

  // Adopts an open library stream; only Open can make the key.
  DeviceStream(Key, void* stream, std::unique_ptr<Tap> tap)
      : stream_(stream), tap_(std::move(tap)) {}

  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;

  // Seconds of output the device holds: what it has been given but not yet played.
  double OutputLatency() const;

  base::Error Start();
  // Stops once the device has played what it was given.
  base::Error Stop();
  // Stops at once, dropping what the device has not played.
  base::Error Abort();
  // True when the started device has not called back for `after`, or its stream has ended by
  // itself (the library's device thread met an error): the device is gone or hangs.
  bool Stalled(std::chrono::milliseconds after) const;

 private:
  void* stream_;
  std::unique_ptr<Tap> tap_;
  bool started_ = false;  // guarded by the stream calls' lock
};

// The library's number of the sample format every device is opened with (for log lines).
int SampleFormatNumber();

}  // namespace bridge::usbgw
