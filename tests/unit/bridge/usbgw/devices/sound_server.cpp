/*
 * Runs a private PulseAudio server and the PulseAudio command-line tools as child processes for
 * the device tests. ChildProcess starts a program with this process's environment plus additions,
 * sends its standard output and error into one file, and on destruction terminates and reaps it.
 * SoundServer's constructor starts the server with two null sinks on a socket in a scratch
 * directory, waits for the socket, then points this process's PULSE_SERVER and ALSA_CONFIG_PATH at
 * it. Recording, StartPlaying, Play and the sink controls each run parec, pacat or pactl against
 * that socket, passing raw 16-bit little-endian samples through files from newFile.
 */
#include "unit/bridge/usbgw/devices/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// The process environment, copied into each child's.
extern char** environ;

namespace bridge::usbgw::testing {

namespace {

// Bounds both the wait for the server's socket and the wait for a recorder's first samples.
constexpr auto kServerStartWait = std::chrono::seconds(20);

// Shared with the integration tests.
std::filesystem::path alsaConfiguration() {
  // The ALSA configuration that shows the sinks to the audio library as ALSA devices;
  // REZ_SOURCE_DIR must be defined at compile time.
  return std::filesystem::path(REZ_SOURCE_DIR) / "tests" / "support" / "sound" /
         "radio-asound.conf";
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  // A file that cannot be opened gives an empty string, so an error message can still be built
  // without a log.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& output) {
  // The additions are appended after every inherited variable.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e)
    envText.emplace_back(*e);
  envText.insert(envText.end(), environment.begin(), environment.end());
  // These pointers point into envText's strings, which must stay alive until posix_spawnp returns.
  std::vector<char*> envp;
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // A copy, because posix_spawnp takes non-const char* and argv is const.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args)
    argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With no output path the child's output is thrown away. Otherwise the file is created or
  // truncated, and stderr is duplicated onto it, so a server log holds both streams.
  const std::string out = output.empty() ? std::string("/dev/null") : output.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp looks up argp[0] in PATH and returns an error number instead of setting errno.
  const int err = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0)
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
}

ChildProcess::~ChildProcess() {
  Terminate();
}

int ChildProcess::Wait() {
  // Returns 0 for a process never started or already reaped, so a second Wait or Terminate does
  // nothing.
  if (pid_ < 0)
    return 0;
  int status = 0;
  // Retries waits interrupted by a signal.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A process ended by a signal, which includes one that Terminate ends with SIGTERM, reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Terminate() {
  if (pid_ < 0)
    return;
  kill(pid_, SIGTERM);
  Wait();
}

SoundServer::SoundServer() {
  // The socket lives in the scratch directory, so concurrent runs never share a server.
  const auto runtime = dir_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  socket_ = (runtime / "native").string();
  const auto alsa = alsaConfiguration();
  const auto log = dir_ / "pulseaudio.log";
  // HOME and the XDG paths point into the scratch directory, so the server keeps no state outside
  // it.
  const std::vector<std::string> environment = {
      "HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
      "PULSE_RUNTIME_PATH=" + runtime.string(), "XDG_CONFIG_HOME=" + dir_.path().string()};
  // The sinks first: clients may connect as soon as the socket exists. A server that outlives
  // a crashed test ends itself after a minute without clients.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=60", "--use-pid-file=no",
          "--disallow-exit", "--log-target=stderr",
          "--load=module-null-sink sink_name=radio_tx rate=48000 channels=2",
          "--load=module-null-sink sink_name=radio_rx rate=48000 channels=2",
          "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
      environment, log);
  // Polls every 20 ms for up to 20 s; on timeout the exception carries the server's log.
  const auto deadline = std::chrono::steady_clock::now() + kServerStartWait;
  while (!std::filesystem::exists(socket_)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("PulseAudio did not start:\n" + readText(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Overwrites any existing values; the ALSA path lists the system configuration first and the
  // test's additions after it.
  setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + alsa.string()).c_str(), 1);
}

// Only the environment is restored here. server_ is destroyed after this body and dir_ last, so
// the server ends before its scratch directory goes.
SoundServer::~SoundServer() {
  unsetenv("PULSE_SERVER");
  unsetenv("ALSA_CONFIG_PATH");
}

std::vector<std::string> SoundServer::clientEnvironment() const {
  return {"PULSE_SERVER=unix:" + socket_, "HOME=" + dir_.path().string()};
}

// The static counter is shared by every SoundServer and thread, so names never repeat within the
// process, e.g. "played-0.raw" and then "recorded-1.raw".
std::filesystem::path SoundServer::newFile(const std::string& stem) const {
  static std::atomic<int> counter{0};
  return dir_ / (stem + "-" + std::to_string(counter++) + ".raw");
}

SoundServer::Recording::Recording(const SoundServer& server, const std::string& source,
                                  int sampleRate)
    : file_(server.newFile("recorded")) {
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"parec", "--device=" + source, "--format=s16le",
                               "--rate=" + std::to_string(sampleRate), "--channels=1", "--raw",
                               "--latency-msec=10"},
      server.clientEnvironment(), file_);
  // The recorder needs a moment to connect; the monitor delivers (silent) samples from then on.
  const auto deadline = std::chrono::steady_clock::now() + kServerStartWait;
  std::error_code ec;
  // The threshold is sampleRate / 50 bytes: at 8000 Hz that is 160 bytes, 80 samples, or 10 ms of
  // 16-bit mono.
  while (std::filesystem::file_size(file_, ec) < static_cast<std::uintmax_t>(sampleRate) / 50) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the recorder of " + source + " delivers nothing");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Ends the recorder first so that the file is complete, then joins each pair of bytes low byte
// first; an odd trailing byte is dropped.
std::vector<std::int16_t> SoundServer::Recording::Stop() {
  process_->Terminate();
  std::ifstream in(file_, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

std::unique_ptr<ChildProcess> SoundServer::StartPlaying(const std::string& sink,
                                                        const std::vector<std::int16_t>& samples,
                                                        int sampleRate) const {
  const auto file = newFile("played");
  {
    std::ofstream out(file, std::ios::binary);
    for (auto s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      out.put(static_cast<char>(u & 0xff));
      out.put(static_cast<char>(u >> 8));
    }
  }
  // Output is thrown away; the caller waits on or terminates the returned process.
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"pacat", "--playback", "--device=" + sink, "--format=s16le",
                               "--rate=" + std::to_string(sampleRate), "--channels=1", "--raw",
                               file.string()},
      clientEnvironment(), std::filesystem::path());
}

// Runs synchronously and throws, naming the subcommand, on any non-zero exit.
void SoundServer::pactl(const std::vector<std::string>& args,
                        const std::filesystem::path& output) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess process(argv, clientEnvironment(), output);
  if (process.Wait() != 0)
    throw std::runtime_error("pactl " + args.front() + " failed");
}

void SoundServer::SuspendSink(const std::string& sink, bool suspend) const {
  pactl({"suspend-sink", sink, suspend ? "1" : "0"});
}

void SoundServer::UnplugSink(const std::string& sink) const {
  const auto list = newFile("modules");
  // Each line lists a module, with its index before the first tab and then its arguments.
  pactl({"list", "short", "modules"}, list);
  std::istringstream lines(readText(list));
  for (std::string line; std::getline(lines, line);) {
    // The trailing space makes the match end at the sink's name, so "radio_tx" does not match a
    // longer name that starts with it. Only the first matching module is unloaded.
    if ((line + " ").find("sink_name=" + sink + " ") != std::string::npos) {
      pactl({"unload-module", line.substr(0, line.find('\t'))});
      return;
    }
  }
  throw std::runtime_error("no module of sink " + sink);
}

void SoundServer::ReplugSink(const std::string& sink) const {
  // Uses the same arguments as the server's --load option, so the sink comes back with the same
  // name and format.
  pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000", "channels=2"});
}

void SoundServer::Play(const std::string& sink, const std::vector<std::int16_t>& samples,
                       int sampleRate) const {
  // pacat ends once the samples are played; the temporary ChildProcess then has nothing left to
  // terminate.
  StartPlaying(sink, samples, sampleRate)->Wait();
}

}  // namespace bridge::usbgw::testing
