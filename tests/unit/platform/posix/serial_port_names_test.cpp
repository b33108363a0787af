#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/serial_ports.h"
#include "support/scratch_dir.h"

// Which configured names denote a listed serial port on this system.
namespace platform {
namespace {

TEST(SerialPortNamesTest, ExactNameMatchesWithoutTouchingTheFileSystem) {
  EXPECT_TRUE(SameSerialPort("/dev/ttyNOWHERE9", "/dev/ttyNOWHERE9"));
  EXPECT_FALSE(SameSerialPort("/dev/ttyNOWHERE9", "/dev/ttyNOWHERE1"));
}

TEST(SerialPortNamesTest, StableLinkMatchesThePortItLeadsTo) {
  testsupport::ScratchDir dir("rez-serial-names");
  const auto device = dir / "ttyUSB0";
  std::ofstream(device).put('\n');
  const auto byId = dir / "usb-FTDI_FT232R-if00-port0";
  std::filesystem::create_symlink(device, byId);
  EXPECT_TRUE(SameSerialPort(byId.string(), device.string()));
  // A link to another device, or a link whose device is gone, does not.
  std::ofstream(dir / "ttyUSB1").put('\n');
  EXPECT_FALSE(SameSerialPort(byId.string(), (dir / "ttyUSB1").string()));
  std::filesystem::remove(device);
  EXPECT_FALSE(SameSerialPort(byId.string(), device.string()));
}

TEST(SerialPortNamesTest, ConfiguredNameIsOpenedAsWritten) {
  EXPECT_EQ(SerialOpenName("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

}  // namespace
}  // namespace platform
