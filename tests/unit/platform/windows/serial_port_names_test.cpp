#include <gtest/gtest.h>

#include <string>

#include "platform/serial_ports.h"

// Windows port names: case-insensitive, with or without the device prefix.
namespace platform {
namespace {

TEST(WindowsSerialPortNamesTest, ConfiguredNameMatchesTheListedPort) {
  struct Case {
    std::string configured;
    std::string listed;
    bool same;
  };
  const Case cases[] = {
      {"COM3", "COM3", true},         {"com3", "COM3", true},     {"\\\\.\\COM3", "COM3", true},
      {"\\\\.\\com3", "COM3", true},  {"COM3", "COM30", false},   {"COM13", "COM3", false},
      {"\\\\.\\COM3", "COM4", false}, {"\\\\.\\", "COM3", false}, {"", "COM3", false},
      {"\\\\?\\COM3", "COM3", false}, {"COM3 ", "COM3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameSerialPort(c.configured, c.listed), c.same) << c.configured << " vs " << c.listed;
}

TEST(WindowsSerialPortNamesTest, PortsAreOpenedThroughTheirDevicePath) {
  EXPECT_EQ(SerialOpenName("COM3"), "\\\\.\\COM3");
  EXPECT_EQ(SerialOpenName("com12"), "\\\\.\\com12");
  EXPECT_EQ(SerialOpenName("\\\\.\\COM12"), "\\\\.\\COM12");
}

}  // namespace
}  // namespace platform
