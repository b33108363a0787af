#include "app/program.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/product_version.h"
#include "base/duration_text.h"
#include "bridge/config/app_configuration.h"
#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/usbgw/serial_port.h"
#include "platform/service_host.h"
#include "platform/termination_signals.h"

namespace app {

namespace core = bridge::core;

namespace {

bridge::config::LoadedConfiguration loadConfiguration(const logging::Logger& log) {
  auto loaded = bridge::config::NewAppConfiguration(log);
  logging::LoggerUpdate(bridge::config::LogSettingsOf(loaded.configuration.log));
  return loaded;
}

void reportIncorrectConfiguration(const logging::Logger& log, const base::Error& err) {
  if (err)
    log.Println("Incorrect configuration: ", err.message());
}

// The audio library's device names, as the bridge service keeps them for the management API.
base::Result<core::AudioDeviceNames> listAudioDevices() {
  auto names = bridge::externalaudio::GetAllAudioDeviceNames();
  if (!names)
    return names.error();
  return core::AudioDeviceNames{std::move(names->playbacks), std::move(names->captures)};
}

}  // namespace

Program::Program(std::vector<std::string> args) : args_(std::move(args)) {}

Program::~Program() = default;

base::Error Program::Start() {
  task_ = std::jthread([this] { run(); });
  return {};
}

base::Error Program::Stop() {
  std::shared_ptr<bridge::core::BridgeService> bridge;
  std::shared_ptr<management::RestServer> server;
  {
    std::lock_guard lock(mu_);
    bridge = bridge_;
    server = server_;
  }
  if (bridge)
    bridge->Stop(base::Error{});
  if (server)
    server->Stop();
  {
    std::lock_guard lock(mu_);
    IsStopped_ = true;
  }
  stopped_.notify_all();
  return {};
}

bool Program::IsStopped() {
  std::lock_guard lock(mu_);
  return IsStopped_;
}

void Program::onTerminationRequest(platform::TerminationRequest request) {
  // The process ends without stopping the connectors: no radio may stay transmitting.
  bridge::usbgw::ReleaseAllTransmitters();
  // Nor may it end inside the audio library, which could leave its shared store locked.
  const auto audioLibrary =
      bridge::externalaudio::HoldAudioLibraryForExit(bridge::externalaudio::kAudioLibraryExitWait);
  CrashSupervisor* supervisor = nullptr;
  {
    std::lock_guard lock(mu_);
    supervisor = supervisor_.get();
  }
  if (!IsSupervisedChild())
    logging::NewLogger("Bridge").Print("Exited by user");
  // A request sent to this process alone must not leave the child running.
  if (supervisor != nullptr)
    supervisor->Forward(request);
  std::fflush(nullptr);
  std::_Exit(0);
}

void Program::run() {
  platform::TerminationSignalTask signals(
      [this](platform::TerminationRequest request) { onTerminationRequest(request); });
  bridgeStart();
  logging::LoggerClose();
}

SupervisedRun Program::processWrap(const logging::Logger& log) {
  if (IsSupervisedChild())
    return {};
  {
    std::lock_guard lock(mu_);
    if (!supervisor_)
      supervisor_ = std::make_unique<CrashSupervisor>(args_);
  }
  auto run = supervisor_->RunChild();
  if (!run)
    log.Fatal("Failed to start the supervised bridge process:", run.error().message());
  if (!run->crashed) {
    std::fflush(nullptr);
    std::_Exit(run->exitStatus);
  }
  return *run;
}

bool Program::panicHandler(const logging::Logger& log, const SupervisedRun& run) {
  log.Print("Critical error!");
  log.Print(run.report);
  if (run.restartDelay.count() > 0) {
    log.Printf("The bridge service keeps crashing soon after it starts; restarting it in {}",
               base::DurationText(run.restartDelay));
    std::unique_lock lock(mu_);
    if (stopped_.wait_for(lock, run.restartDelay, [this] { return IsStopped_; }))
      return false;
  }
  log.Print("Restarting bridge service");
  return true;
}

void Program::bridgeStart() {
  auto log = logging::NewLogger("Bridge");
  std::string version;
  bridge::config::LoadedConfiguration loaded;
  // The supervising process stays in this loop: each crashed child is replaced by a new one
  // with a freshly read configuration.
  for (;;) {
    version = readProductVersion();
    log.Printf("RezarIdezur {}", version);
    loaded = loadConfiguration(log);
    reportIncorrectConfiguration(log, loaded.error);
    if (loaded.configuration.disable_restart_on_crash || platform::IsRunningAsWindowsService()) {
      log.Print("Running with no panic wrapper");
      break;
    }
    if (IsSupervisedChild()) {
      platform::TieToParentProcess(std::atoi(std::getenv(kSupervisorEnvironmentVariable)));
      break;
    }
    if (!panicHandler(log, processWrap(log)))
      return;
  }

  // The ended generation's server: its requests were cancelled when it closed, and what is
  // left of them is joined only once the next server runs, outside the lock that Stop and the
  // signal task take.
  std::shared_ptr<management::RestServer> ended;
  for (;;) {
    log.Printf("Starting bridge service {}", version);
    auto bridge = bridge::core::NewBridgeService(loaded.configuration, version, listAudioDevices);
    auto server = management::NewRestServer(bridge, loaded.configuration.rest_server);
    {
      std::lock_guard lock(mu_);
      bridge_ = bridge;
      server_ = server;
    }
    server->Start();
    ended.reset();
    log.Print("Bridge service is running");
    bridge->Jobs.Wait();
    log.Print("Bridge service has been stopped");
    server->Wait();
    if (IsStopped())
      return;
    ended = server;
    loaded = loadConfiguration(log);
    log = logging::NewLogger("Bridge");
    reportIncorrectConfiguration(log, loaded.error);
  }
}

}  // namespace app
