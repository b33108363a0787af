/*
 * Tests parsing and running of the service commands. ParseServiceCommand accepts -install or
 * -uninstall only as the first argument and keeps the rest. RunServiceCommand checks those
 * arguments as startup options, then calls the install or uninstall function of a ServiceManager
 * and reports on the given output and error streams. A RecordingManager replaces the system's
 * service manager, so each test sees which calls were made and with what.
 */
#include "app/service_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace app {
namespace {

using ::testing::HasSubstr;

TEST(ServiceCommandTest, RecognisesTheCommandsWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<ServiceCommandKind> kind;
  };
  // The command must be the first argument, spelled exactly with one or two dashes and carrying no
  // value; anything else gives no command.
  const Case cases[] = {
      {{"-install"}, ServiceCommandKind::Install},
      {{"--install", "-c", "site"}, ServiceCommandKind::Install},
      {{"-uninstall"}, ServiceCommandKind::Uninstall},
      {{"--uninstall"}, ServiceCommandKind::Uninstall},
      {{}, std::nullopt},
      {{"install"}, std::nullopt},
      {{"---install"}, std::nullopt},
      {{"-Install"}, std::nullopt},
      {{"-install=1"}, std::nullopt},
      {{"-c", "site", "-install"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = ParseServiceCommand(c.args);
    ASSERT_EQ(command.has_value(), c.kind.has_value()) << ::testing::PrintToString(c.args);
    if (command) {
      EXPECT_EQ(command->kind, *c.kind) << ::testing::PrintToString(c.args);
    }
  }
  // Every argument after the command word is kept, in order, as the command's arguments.
  EXPECT_EQ(ParseServiceCommand({"-install", "-e", "prod"})->arguments,
            (std::vector<std::string>{"-e", "prod"}));
}

// Records what the command asked of the service manager.
struct RecordingManager {
  std::vector<std::string> calls;
  std::vector<std::string> installedArguments;
  base::Error answer;

  // Each call records its name with the service name from the identity and returns answer, which
  // is empty unless a test sets a refusal. The lambdas capture this, so the recorder must outlive
  // the manager.
  ServiceManager Manager() {
    ServiceManager manager;
    manager.install = [this](const platform::ServiceIdentity& identity,
                             const std::vector<std::string>& arguments) {
      calls.push_back("install " + identity.name);
      installedArguments = arguments;
      return answer;
    };
    manager.uninstall = [this](const platform::ServiceIdentity& identity) {
      calls.push_back("uninstall " + identity.name);
      return answer;
    };
    return manager;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, RecordingManager& recorder) {
  std::ostringstream out;
  std::ostringstream err;
  // The parse result is dereferenced, so callers pass only arguments that parse; the executable
  // name appears in usage messages.
  const int status = RunServiceCommand(*ParseServiceCommand(args), "rezaridezur.exe", out, err,
                                       recorder.Manager());
  return {status, out.str(), err.str()};
}

TEST(ServiceCommandTest, InstallsTheServiceWithTheStartupOptionsGiven) {
  RecordingManager recorder;
  // The service is installed as RezarIdezur, not under the executable's name, and the arguments
  // pass through unchanged, spaces in the path included.
  const auto outcome = run({"-install", "-c", "C:\\Bridge Site\\site", "-e=prod", "-x"}, recorder);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"install RezarIdezur"}));
  EXPECT_EQ(recorder.installedArguments,
            (std::vector<std::string>{"-c", "C:\\Bridge Site\\site", "-e=prod", "-x"}));
  EXPECT_THAT(outcome.out, HasSubstr("Service RezarIdezur installed"));
  EXPECT_THAT(outcome.out, HasSubstr("sc.exe start RezarIdezur"));
  EXPECT_EQ(outcome.err, "");
}

TEST(ServiceCommandTest, OptionsTheServiceCouldNotStartWithAreRefusedBeforeInstalling) {
  // An unknown option, a second value and a missing value all fail the option check, so nothing is
  // installed and usage comes with status 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-install", "-q"},
                                               {"-install", "-i", "two"},
                                               {"-install", "-c"}}) {
    RecordingManager recorder;
    const auto outcome = run(args, recorder);
    EXPECT_EQ(outcome.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(recorder.calls.empty()) << ::testing::PrintToString(args);
    EXPECT_THAT(outcome.err, HasSubstr("Usage of rezaridezur.exe"));
  }
  RecordingManager recorder;
  // Help prints usage to standard output with status 0 and installs nothing.
  const auto help = run({"-install", "-h"}, recorder);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_THAT(help.out, HasSubstr("Usage of rezaridezur.exe"));
}

TEST(ServiceCommandTest, UninstallsTheServiceAndTakesNoArguments) {
  RecordingManager recorder;
  const auto removed = run({"-uninstall"}, recorder);
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"uninstall RezarIdezur"}));
  EXPECT_EQ(removed.out, "Service RezarIdezur removed\n");

  RecordingManager unused;
  const auto refused = run({"-uninstall", "-c", "site"}, unused);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(unused.calls.empty());
  EXPECT_EQ(refused.err, "-uninstall takes no further arguments\n");
}

TEST(ServiceCommandTest, TheSystemsRefusalIsShownWithStatusOne) {
  for (const std::string command : {"-install", "-uninstall"}) {
    RecordingManager recorder;
    recorder.answer = base::Error(
        "unable to install service RezarIdezur: access denied; run as "
        "administrator");
    const auto outcome = run({command}, recorder);
    EXPECT_EQ(outcome.status, 1) << command;
    EXPECT_EQ(outcome.out, "") << command;
    EXPECT_EQ(outcome.err, recorder.answer.message() + "\n") << command;
  }
}

}  // namespace
}  // namespace app
