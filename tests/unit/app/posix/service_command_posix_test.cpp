#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/service_command.h"

// Only Windows has a service control manager; here the commands say so and change nothing.
namespace app {
namespace {

TEST(ServiceCommandPosixTest, BothCommandsPointToTheSystemdUnit) {
  for (const std::string command : {"-install", "-uninstall"}) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunServiceCommand(*ParseServiceCommand({command}), "rezaridezur", out, err);
    EXPECT_EQ(status, 1) << command;
    EXPECT_EQ(out.str(), "") << command;
    EXPECT_THAT(err.str(), ::testing::HasSubstr("exists only on Windows")) << command;
    EXPECT_THAT(err.str(), ::testing::HasSubstr("packaging/rezaridezur.service")) << command;
  }
}

}  // namespace
}  // namespace app
