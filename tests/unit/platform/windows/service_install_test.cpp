#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/service_control.h"
#include "platform/windows/command_line.h"
#include "platform/windows/system_text.h"

// Installs and removes a service of its own name with the system's service control manager.
namespace platform {
namespace {

using ::testing::HasSubstr;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// One of the service's configuration records, as the system returns it.
std::vector<BYTE> queryConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> data(needed);
  if (needed == 0 || !QueryServiceConfig2W(service, level, data.data(), needed, &needed))
    ADD_FAILURE() << "QueryServiceConfig2W " << level << ": "
                  << windows::SystemMessage(GetLastError());
  return data;
}

class WindowsServiceInstallTest : public ::testing::Test {
 protected:
  ~WindowsServiceInstallTest() override { UninstallService(identity_); }

  const ServiceIdentity identity_{"RezarIdezurTest" + std::to_string(GetCurrentProcessId()),
                                  "Rezaridezur test service", "Installed by a unit test"};
};

TEST_F(WindowsServiceInstallTest, AnAutoStartServiceThatTheSystemRestartsAfterACrash) {
  const auto installed = InstallService(identity_, {"-c", "C:\\Site Folder\\site", "-e", "prod"});
  ASSERT_FALSE(installed) << installed.message();

  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager);
  ServiceHandle service(
      OpenServiceW(manager.get(), windows::Widen(identity_.name).c_str(), SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(service);

  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<BYTE> configData(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(configData.data());
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(windows::Narrow(config->lpDisplayName), identity_.displayName);
  auto program = windows::ModulePath();
  ASSERT_TRUE(program);
  EXPECT_EQ(windows::Narrow(config->lpBinaryPathName),
            "\"" + windows::Narrow(*program) + "\" -c \"C:\\Site Folder\\site\" -e prod");

  const auto description = queryConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(windows::Narrow(
                reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data())->lpDescription),
            identity_.description);

  const auto failureData = queryConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS);
  ASSERT_FALSE(failureData.empty());
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failureData.data());
  EXPECT_EQ(failure->dwResetPeriod, 24u * 60 * 60);
  ASSERT_GE(failure->cActions, 1u);
  for (DWORD i = 0; i < failure->cActions; ++i) {
    EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_GT(failure->lpsaActions[i].Delay, 0u) << i;
  }

  const auto flagData = queryConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  ASSERT_FALSE(flagData.empty());
  EXPECT_TRUE(reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flagData.data())
                  ->fFailureActionsOnNonCrashFailures);
}

TEST_F(WindowsServiceInstallTest, InstallingTwiceAndRemovingTwiceSayWhy) {
  const auto installed = InstallService(identity_, {});
  ASSERT_FALSE(installed) << installed.message();
  EXPECT_THAT(InstallService(identity_, {}).message(), HasSubstr("already installed"));
  EXPECT_FALSE(UninstallService(identity_));
  EXPECT_THAT(UninstallService(identity_).message(),
              ::testing::EndsWith(identity_.name + ": it is not installed"));
}

}  // namespace
}  // namespace platform
