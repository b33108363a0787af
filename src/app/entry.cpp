#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/crash_report.h"
#include "app/program.h"
#include "app/service_identity.h"
#include "bridge/externalaudio/audio_client_list.h"
#include "bridge/jps/connector_init.h"
#include "bridge/usbgw/connector_init.h"
#include "bridge/vocly/connector_init.h"
#include "config/startup_options.h"
#include "log/logs.h"
#include "platform/termination_signals.h"

namespace app {

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves these requests to the signal task.
  platform::BlockTerminationSignals();
  InstallCrashReporter();

  bridge::jps::ConnectorInit();
  bridge::vocly::ConnectorInit();
  bridge::usbgw::ConnectorInit();
  config::SetStartupArgs(argc, argv);

  auto log = logging::NewLogger("Bridge");
  Program program(std::vector<std::string>(argv, argv + argc));
  auto wrapper = platform::NewServiceWrapper(program, BridgeServiceIdentity());
  if (!wrapper) {
    log.Println(wrapper.error().message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (auto err = (*wrapper)->Run())
    log.Println(err.message());
  // The program task is not awaited: the process ends once the wrapper has returned, though
  // not inside the audio library.
  const auto audioLibrary =
      bridge::externalaudio::HoldAudioLibraryForExit(bridge::externalaudio::kAudioLibraryExitWait);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace app
