/*
 * Tests converting a gateway template file into a link configuration in place. IsTemplateCommand
 * spots the two-argument command. ConvertTemplateFile reads the gateways list and writes the
 * result compactly over the same path while keeping its permissions. It leaves files that are not
 * templates untouched and reports failures on the given stream while still returning 0. Each test
 * gets its own temporary folder.
 */
#include "app/template_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/config/connector_types.h"
#include "config/atomic_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class TemplateConversion : public ::testing::Test {
 protected:
  TemplateConversion() {
    // The process id plus a counter keep apart the folders of parallel test processes and of
    // consecutive tests.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("rez-template-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~TemplateConversion() override { fs::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  // No audio devices in these tests: device names stay as the template gives them.
  bridge::config::ScopedConnectorRegistration noDeviceResolver_{"vocly-usb-gateway",
                                                                bridge::config::ConnectorType{}};
};

TEST(TemplateCommand, RecognisesExactlyTwoArguments) {
  EXPECT_TRUE(IsTemplateCommand({"-T", "gw.json"}));
  EXPECT_TRUE(IsTemplateCommand({"--template", "gw.json"}));
  EXPECT_FALSE(IsTemplateCommand({"-T"}));
  EXPECT_FALSE(IsTemplateCommand({"-T", "gw.json", "extra"}));
  EXPECT_FALSE(IsTemplateCommand({"-c", "gw"}));
  EXPECT_FALSE(IsTemplateCommand({"-template", "gw.json"}));
  EXPECT_FALSE(IsTemplateCommand({}));
}

TEST_F(TemplateConversion, TwoGatewaysReplaceTheWholeFile) {
  const std::string path = file("gw.json");
  // Longer than the result, so that a conversion that only overwrote would leave a tail.
  const std::string padding(20000, ' ');
  write(path, R"({"gateways":[{"sp":"COM3","audio1":"Mic","audio2":"Speaker"},)"
              R"({"sp":"COM4","audio1":"Mic 2","audio2":"Speaker 2"}]})" +
                  padding);
  ::chmod(path.c_str(), 0640);
  std::ostringstream out;
  // Each gateway becomes a link named "New link" with an empty id; its second connector takes the
  // serial port, with both audio names joined by " or " as the playback device.
  EXPECT_EQ(ConvertTemplateFile(path, out), 0);
  EXPECT_EQ(out.str(), "");
  const std::string text = read(path);
  EXPECT_EQ(text.find_first_of("\t\n"), std::string::npos) << "not compact";
  EXPECT_EQ(text.find("\": "), std::string::npos) << "not compact";
  auto configuration = boost::json::parse(text).as_object();
  auto& links = configuration["links"].as_array();
  ASSERT_EQ(links.size(), 2u);
  auto& second = links[1].as_object();
  EXPECT_EQ(second["name"], "New link");
  EXPECT_EQ(second["id"], "");
  auto& usb = second["connectors"].as_array()[1].as_object();
  EXPECT_EQ(usb["serial_port"], "COM4");
  EXPECT_EQ(usb["playback_device"], "Mic 2 or Speaker 2");
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Mode 0640, set before the conversion, must survive the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Descriptors of this process open on the file at path.
int descriptorsOpenOn(const std::string& path) {
  const fs::path target = fs::canonical(path);
  int open = 0;
  // Counts the entries of /proc/self/fd whose link target is the canonical path, so this works
  // only where that folder exists; entries that cannot be read are skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path linked = fs::read_symlink(entry.path(), ec);
    if (!ec && linked == target)
      ++open;
  }
  return open;
}

TEST_F(TemplateConversion, TheFileIsClosedBeforeItIsReplaced) {
  const std::string path = file("gw.json");
  write(path, R"({"gateways":[{"sp":"COM3","audio1":"Mic","audio2":"Speaker"}]})");
  int openWhileReplacing = -1;
  std::ostringstream out;
  // The replacing function receives the target path and the new text. Counting open descriptors
  // from inside it shows whether the reader closed the file before the replacement.
  ConvertTemplateFile(path, out, [&](const std::string& target, std::string_view text) {
    openWhileReplacing = descriptorsOpenOn(target);
    return config::WriteFileAtomically(target, text);
  });
  EXPECT_EQ(openWhileReplacing, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(read(path).find("COM3"), std::string::npos);
}

TEST_F(TemplateConversion, AnEmptyListBecomesNull) {
  const std::string path = file("empty.json");
  write(path, R"({"gateways":[]})");
  std::ostringstream out;
  EXPECT_EQ(ConvertTemplateFile(path, out), 0);
  // An empty gateways list converts to the bare JSON value null.
  EXPECT_EQ(read(path), "null");
}

TEST_F(TemplateConversion, TextThatIsNotATemplateIsLeftAlone) {
  // Unparsable text, a gateways member that is not a list and a top-level array all print nothing
  // and leave the file byte for byte as it was.
  for (const std::string content : {"this is not json", R"({"gateways":"COM3"})", "[]"}) {
    const std::string path = file("other.txt");
    write(path, content);
    std::ostringstream out;
    EXPECT_EQ(ConvertTemplateFile(path, out), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(read(path), content);
  }
}

TEST_F(TemplateConversion, AMissingFileIsReportedAndNotCreated) {
  const std::string path = file("missing.json");
  std::ostringstream out;
  EXPECT_EQ(ConvertTemplateFile(path, out), 0);
  // A missing file gives a message on out, yet the status is still 0 and no file is created there.
  EXPECT_THAT(out.str(), ::testing::StartsWith("Failed to open file:  open " + path + ": "));
  EXPECT_THAT(out.str(), ::testing::EndsWith("\n"));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace app
