#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace bridge::usbgw::testing {

// A child process with its own environment additions and, optionally, its standard output in a
// file. Ended with SIGTERM (and waited for) when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::filesystem::path& output);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until the process has ended; its exit status.
  int Wait();
  // Asks the process to end and waits for it.
  void Terminate();

 private:
  pid_t pid_ = -1;
};

// A PulseAudio server of the test's own with two null sinks, radio_tx and radio_rx, shown to
// the audio library as ALSA devices: "radio_tx" plays into radio_tx, "radio_rx" records
// radio_rx.monitor. The bridge plays into radio_tx and records radio_rx; the test records
// radio_tx.monitor and plays into radio_rx. Constructing it points this process's environment
// at the server and the ALSA configuration: do it before the audio library first starts.
// Throws std::runtime_error (with the server's log) when the server does not come up.
class SoundServer {
 public:
  SoundServer();
  ~SoundServer();

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // Records a source as 16-bit mono at sampleRate until Stop.
  class Recording {
   public:
    Recording(const SoundServer& server, const std::string& source, int sampleRate);
    std::vector<std::int16_t> Stop();

   private:
    std::filesystem::path file_;
    std::unique_ptr<ChildProcess> process_;
  };

  // Plays 16-bit mono samples into a sink; returns once the server has played them.
  void Play(const std::string& sink, const std::vector<std::int16_t>& samples,
            int sampleRate) const;
  // Suspends a sink (it takes no more audio from its clients) or resumes it.
  void SuspendSink(const std::string& sink, bool suspend) const;
  // Unloads a sink's module (the device is gone) or loads it again.
  void UnplugSink(const std::string& sink) const;
  void ReplugSink(const std::string& sink) const;
  // Starts playing without waiting; the returned process ends when the samples are played.
  std::unique_ptr<ChildProcess> StartPlaying(const std::string& sink,
                                             const std::vector<std::int16_t>& samples,
                                             int sampleRate) const;

 private:
  std::vector<std::string> clientEnvironment() const;
  void pactl(const std::vector<std::string>& args, const std::filesystem::path& output = {}) const;
  std::filesystem::path newFile(const std::string& stem) const;

  testsupport::ScratchDir dir_{"rez-sound"};
  std::string socket_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace bridge::usbgw::testing
