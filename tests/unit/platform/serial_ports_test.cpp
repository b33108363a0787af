#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/serial_ports.h"

// The host's serial ports, as far as a machine without any can show them.
namespace platform {
namespace {

#ifdef _WIN32
const std::string kMissingPort = "COM251";
#else
const std::string kMissingPort = "/dev/ttyNOWHERE9";
#endif

TEST(SystemSerialPortsTest, OpeningAMissingPortNamesItAndTheSystemsReason) {
  auto opened = SystemSerialPorts().Open(kMissingPort);
  ASSERT_FALSE(opened);
  const std::string prefix = "unable to open serial port " + kMissingPort + ": ";
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith(prefix));
  EXPECT_GT(opened.error().message().size(), prefix.size()) << "no reason given";
}

TEST(SystemSerialPortsTest, ListingNeverShowsTheMissingPort) {
  auto listed = SystemSerialPorts().List();
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& name : *listed) {
    EXPECT_FALSE(name.empty());
    EXPECT_FALSE(SameSerialPort(kMissingPort, name)) << name;
  }
}

}  // namespace
}  // namespace platform
