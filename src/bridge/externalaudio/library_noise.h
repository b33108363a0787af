#pragma once

namespace bridge::externalaudio {

// Keeps the diagnostics that the audio library and the sound systems below it print on their
// own (ALSA configuration errors, JACK server probes) out of the console and the bridge log
// while it is alive. The bridge reports failures through the library's error codes instead.
class QuietLibraryOutput {
 public:
  QuietLibraryOutput();
  ~QuietLibraryOutput() = default;

  QuietLibraryOutput(const QuietLibraryOutput&) = delete;
  QuietLibraryOutput& operator=(const QuietLibraryOutput&) = delete;
};

}  // namespace bridge::externalaudio
