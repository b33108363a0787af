#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/template_conversion.h"
#include "bridge/config/connector_types.h"
#include "support/scratch_dir.h"

// Windows refuses to replace a file that is open without delete sharing: the conversion must
// have closed its own handle first, and a file held open by someone else stays as it was.
namespace app {
namespace {

constexpr const char* kTemplate = R"({"gateways":[{"sp":"COM3","audio1":"Mic","audio2":"Spk"}]})";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowsTemplateConversion : public ::testing::Test {
 protected:
  WindowsTemplateConversion() { std::ofstream(path_, std::ios::binary) << kTemplate; }

  testsupport::ScratchDir dir_{"rez-template-win"};
  const std::filesystem::path path_ = dir_ / "gateways.json";
  // No audio devices here: device names stay as the template gives them.
  bridge::config::ScopedConnectorRegistration noDeviceResolver_{"vocly-usb-gateway",
                                                                bridge::config::ConnectorType{}};
};

TEST_F(WindowsTemplateConversion, ReplacesTheFileItHasReadInPlace) {
  std::ostringstream out;
  EXPECT_EQ(ConvertTemplateFile(path_.string(), out), 0);
  EXPECT_EQ(out.str(), "");
  const std::string text = readAll(path_);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("links":[)"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(R"("gateways")")));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("serial_port":"COM3")"));
}

TEST_F(WindowsTemplateConversion, AFileHeldOpenElsewhereIsReportedAndLeftWhole) {
  struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
  };
  std::unique_ptr<void, HandleCloser> other(CreateFileW(path_.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(other.get(), INVALID_HANDLE_VALUE);
  std::ostringstream out;
  EXPECT_EQ(ConvertTemplateFile(path_.string(), out), 0);
  EXPECT_THAT(out.str(), ::testing::StartsWith("Failed to write file:  "));
  other.reset();
  EXPECT_EQ(readAll(path_), kTemplate);
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace app
