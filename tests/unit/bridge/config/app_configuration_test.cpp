/*
 * Tests loading of the bridge configuration through the StoreTest fixture, which writes files
 * named from a common stem plus a suffix and calls the loader for an environment. The main .json
 * file is decoded first, then environment and runtime overlay files change scalar members by exact
 * name, and a key file or the CONFIG_KEY variable supplies the private key. The startup record is
 * kept between loads until ResetStartupConfigForTesting, so tests that load twice reset it in
 * between. A failed load keeps defaults or what was decoded so far, skips the overlays and is
 * logged.
 */
#include "bridge/config/app_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bridge/config/config_validation.h"
#include "config/secret_cipher.h"
#include "store_fixture.h"

namespace bridge::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Main file for most cases: one link plus a listen address and log sizes that differ from the
// defaults, so any overlay effect shows as a change from :8811, 20 or 2.
constexpr const char* kMain = R"({
  "links": [{"id": "L1", "name": "radio", "connectors": []}],
  "rest_server": {"listen_address": ":8811"},
  "log": {"log_file": "bridge.log", "max_size_mb": 20, "max_backups": 2}
})";

class NewAppConfigurationTest : public configtest::StoreTest {};

TEST_F(NewAppConfigurationTest, OverlaysApplyInOrder) {
  struct Case {
    std::map<std::string, std::string> overlays;  // by file suffix
    std::string listen;
    int maxSize;
  };
  // Rows list overlay files by suffix with the listen address and max_size_mb expected in the
  // default dev environment: the runtime overlay is applied after the environment one, so 12.9
  // wins over 30 and is cut to 12; links in an overlay are ignored, and an overlay that is not
  // JSON or not an object is skipped without failing the load.
  const Case cases[] = {
      {{}, ":8811", 20},
      {{{".dev.runtime.json", R"({"rest_server": {"listen_address": ":9000"}})"}}, ":9000", 20},
      {{{".dev.json", R"({"log": {"max_size_mb": 30}})"}}, ":8811", 30},
      {{{".dev.json", R"({"log": {"max_size_mb": 30}})"},
        {".dev.runtime.json", R"({"log": {"max_size_mb": 12.9}})"}},
       ":8811",
       12},
      {{{".dev.runtime.json", R"({"links": []})"}}, ":8811", 20},
      {{{".dev.runtime.json", R"({"rest_server": )"}}, ":8811", 20},  // not JSON: skipped
      {{{".dev.json", R"(["not an object"])"}}, ":8811", 20},
  };
  for (const Case& c : cases) {
    freshFolder();
    write(".json", kMain);
    for (const auto& [suffix, text] : c.overlays)
      write(suffix, text);
    auto [configuration, error] = load();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(configuration.rest_server.listen_address, c.listen);
    EXPECT_EQ(configuration.log.max_size_mb, c.maxSize);
    ASSERT_EQ(configuration.links->size(), 1u);
    EXPECT_EQ(configuration.links->at(0).name, "radio");
  }
}

TEST_F(NewAppConfigurationTest, ProductionReadsTheMainFileAsItsEnvironmentOverlay) {
  write(".json", kMain);
  write(".prod.json", R"({"rest_server": {"listen_address": ":7777"}})");
  write(".runtime.json", R"({"log": {"max_backups": 9}})");
  write(".prod.runtime.json", R"({"log": {"max_backups": 8}})");
  auto [production, error] = load("prod");
  ASSERT_FALSE(error) << error.message();
  // With prod the main file plays the environment overlay, so .prod.json is not used and the
  // address stays :8811; .runtime.json sets 9 backups and .prod.runtime.json has no effect.
  EXPECT_EQ(production.rest_server.listen_address, ":8811");
  EXPECT_EQ(production.log.max_backups, 9);
  EXPECT_EQ(production.log.max_size_mb, 20);
  EXPECT_EQ(production.links->size(), 1u);
}

TEST_F(NewAppConfigurationTest, ProductionReappliesMainFileScalarsByExactName) {
  // Decoding matches names in any case and the later member wins; the second reading as an
  // overlay matches exactly, so with -e prod the exact name has the last word.
  write(".json", R"({"log": {"max_size_mb": 20, "MAX_SIZE_MB": 30}})");
  // dev takes the later, upper-case member, 30; prod reads the main file again as an overlay and
  // the exact name restores 20. The reset between them makes the second load start over.
  EXPECT_EQ(load("dev").configuration.log.max_size_mb, 30);
  ResetStartupConfigForTesting();
  EXPECT_EQ(load("prod").configuration.log.max_size_mb, 20);
}

TEST_F(NewAppConfigurationTest, KeyFileFollowsTheEnvironment) {
  const PrivateKey generic = [] {
    PrivateKey k{};
    k.fill(1);
    return k;
  }();
  const PrivateKey specific = [] {
    PrivateKey k{};
    k.fill(2);
    return k;
  }();
  struct Case {
    std::string environment;
    bool genericFile;
    std::string specificSuffix;  // empty: none
    std::optional<PrivateKey> expected;
  };
  // Rows show the key lookup: dev prefers .dev.key over .key, stage falls back to .key, prod reads
  // only .key and ignores .prod.key, an empty environment reads .key, and with no usable file the
  // key stays empty.
  const Case cases[] = {
      {"dev", true, "", generic},
      {"dev", true, ".dev.key", specific},
      {"dev", false, "", std::nullopt},
      {"stage", true, "", generic},
      {"prod", true, ".prod.key", generic},
      {"prod", false, ".prod.key", std::nullopt},
      {"", true, "", generic},
  };
  for (const Case& c : cases) {
    freshFolder();
    write(".json", kMain);
    if (c.genericFile)
      write(".key", ::config::KeyToText(generic));
    if (!c.specificSuffix.empty())
      write(c.specificSuffix, ::config::KeyToText(specific));
    auto [configuration, error] = load(c.environment);
    EXPECT_FALSE(error);
    EXPECT_EQ(configuration.Key, c.expected) << c.environment << " " << c.specificSuffix;
  }
}

TEST_F(NewAppConfigurationTest, ConfigKeyWinsOverFilesAndSkipsTheStartingEntry) {
  PrivateKey fromEnvironment{};
  fromEnvironment.fill(3);
  PrivateKey fromFile{};
  fromFile.fill(4);
  write(".json", kMain);
  write(".dev.key", ::config::KeyToText(fromFile));
  {
    // CONFIG_KEY is set only inside this block; with it the key comes from the variable even
    // though .dev.key exists, and no startup line is printed.
    configtest::ScopedEnv key("CONFIG_KEY", ::config::KeyToText(fromEnvironment));
    ::testing::internal::CaptureStderr();
    auto [configuration, error] = load();
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(error);
    EXPECT_EQ(configuration.Key, fromEnvironment);
    EXPECT_THAT(stderrText, Not(HasSubstr("Starting")));
  }
  // Once the variable is gone and the record reset, the key comes from .dev.key and the startup
  // line is printed, without the app field and without the key text.
  ResetStartupConfigForTesting();
  ::testing::internal::CaptureStderr();
  auto [configuration, error] = load();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(configuration.Key, fromFile);
  EXPECT_THAT(stderrText, HasSubstr("msg=\"Starting rezaridezur in dev environment...\""));
  EXPECT_THAT(stderrText, Not(HasSubstr("app=")));
  EXPECT_THAT(stderrText, Not(HasSubstr(::config::KeyToText(fromFile))));
}

TEST_F(NewAppConfigurationTest, ExtendedLoggingAddsAppAndEnvironmentFields) {
  write(".json", kMain);
  ::testing::internal::CaptureStderr();
  // -x switches on extended logging; the regex pins the whole line: a millisecond timestamp, the
  // level, the message, then the app and env fields and nothing after them.
  load("stage", {"-x"});
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderrText,
              ::testing::MatchesRegex(
                  "time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                  "level=info msg=\"Starting rezaridezur in stage environment...\" "
                  "app=rezaridezur env=stage\n"));
}

TEST_F(NewAppConfigurationTest, MissingMainFileReadsNothingElse) {
  write(".dev.runtime.json", R"({"rest_server": {"listen_address": ":9000"}})");
  write(".dev.key", ::config::KeyToText(PrivateKey{}));
  ::testing::internal::CaptureStderr();
  auto [configuration, error] = load();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("Starting")));
  ASSERT_TRUE(error);
  // A missing main file ends loading before the runtime overlay and the key file are read; the
  // error has the form open <path>: <system message>.
  EXPECT_EQ(error.message(), "open " + file(".json") + ": No such file or directory");
  EXPECT_FALSE(configuration.Key.has_value());
  // The result keeps the defaults: listen address :8810 and a present but empty link list.
  EXPECT_EQ(configuration.rest_server.listen_address, ":8810");
  ASSERT_TRUE(configuration.links.has_value());
  EXPECT_TRUE(configuration.links->empty());
  // The log shows the three steps in order; the double space after "failed:" is part of the
  // expected text.
  EXPECT_EQ(log.sink->Text(),
            "Config not loaded, create new\n"
            "Loading config file " +
                stem() + ".json\nConfiguration read failed:  " + error.message() + "\n");
}

TEST_F(NewAppConfigurationTest, StartupRecordIsMadeOnce) {
  write(".json", kMain);
  load();
  configtest::ScratchDir other;
  ::config::SetStartupArgs({"rezaridezur", "-c", other / "elsewhere"});
  // The arguments now point at another folder, but the startup record of the first load is reused:
  // the same stem and app name come back, and "Config not loaded" is logged once, as its first and
  // last positions agree.
  auto [configuration, error] = NewAppConfiguration(log.logger);
  EXPECT_FALSE(error);
  EXPECT_EQ(configuration.FileName, stem());
  EXPECT_EQ(configuration.AppName, "rezaridezur");
  const std::string text = log.sink->Text();
  EXPECT_EQ(text.find("Config not loaded"), text.rfind("Config not loaded"));
}

TEST_F(NewAppConfigurationTest, BadConnectorKeepsEarlierLinksAndSkipsOverlays) {
  write(".json", R"({"links": [
      {"connectors": [{"type": "vocly-usb-gateway", "name": "usb", "playback_device": "p",
                       "recording_device": "r", "tx_serial_port": false,
                       "rx_serial_port": false, "activation_db": -30, "deactivation_db": -40,
                       "trigger_time": 100, "relaxation_time": 100, "pause_time": 100}]},
      {"connectors": [{"type": "walkie"}]},
      {"name": "never"}]})");
  write(".dev.runtime.json", R"({"rest_server": {"listen_address": ":9000"}})");
  auto [configuration, error] = load();
  ASSERT_TRUE(error);
  // The second link's unregistered type stops the load: the third link is never added and the
  // runtime overlay is skipped, so the address stays at the default :8810.
  EXPECT_EQ(error.message(), "invalid connector type 'walkie'");
  EXPECT_EQ(configuration.rest_server.listen_address, ":8810");
  ASSERT_EQ(configuration.links->size(), 2u);
  // Links without a name get "Link #" followed by their position.
  EXPECT_EQ(configuration.links->at(0).name, "Link #0");
  EXPECT_EQ(configuration.links->at(1).name, "Link #1");
  EXPECT_EQ(configuration.links->at(1).connectors->at(0).type, "walkie");
  EXPECT_THAT(log.sink->Text(),
              HasSubstr("Configuration read failed:  invalid connector type 'walkie'\n"));
}

TEST_F(NewAppConfigurationTest, FailedLoadIsNeverWrittenBack) {
  // Each file fails to load after part of it was read; the first link has no identifier.
  const std::string tail =
      R"({"id": "L3", "name": "later", "connectors": []}],
      "rest_server": {"listen_address": "127.0.0.1:9100"},
      "log": {"log_file": "mine.log", "max_size_mb": 7, "max_backups": 2},
      "disable_restart_on_crash": true})";
  // The first text fails on a connector type that is not registered, the second on a link name
  // given as a number; both have read the first link before failing.
  const std::string files[] = {
      R"({"links": [{"name": "first", "connectors": []},
                    {"id": "L2", "connectors": [{"type": "jps-rpio"}]},)" +
          tail,
      R"({"links": [{"name": "first", "connectors": []},
                    {"id": "L2", "name": 5, "connectors": []},)" +
          tail,
  };
  for (const std::string& text : files) {
    freshFolder();
    write(".json", text);
    auto [configuration, error] = load();
    ASSERT_TRUE(error);
    EXPECT_EQ(configuration.LoadError, error);

    // Assigning IDs still reports the load error: the first link gets a 36-character ID in memory,
    // but the file stays byte for byte as it was.
    const base::Error idError = InitLinkAndConnectorIDs(configuration, file(".json"));
    ASSERT_TRUE(idError);
    EXPECT_THAT(idError.message(), HasSubstr(error.message()));
    EXPECT_EQ(configuration.links->at(0).id.size(), 36u);  // assigned in memory
    EXPECT_EQ(configtest::ReadAll(file(".json")), text);
    // Writing back a configuration whose load failed returns an error and leaves the file
    // untouched.
    EXPECT_TRUE(writeUpdatedConfigToFile(configuration, file(".json")));
    EXPECT_EQ(configtest::ReadAll(file(".json")), text);
  }
}

TEST_F(NewAppConfigurationTest, ByteOrderMarkAndLatin1BytesDoNotLoseTheFile) {
  // As a Windows editor saves it: a byte-order mark, and a name typed in a Latin-1 code page.
  write(".json", "\xEF\xBB\xBF" + std::string(R"({"links": [{"id": "L1", "name": "Caf)") + "\xE9" +
                     R"(", "connectors": []}], "rest_server": {"listen_address": ":8811"}})");
  write(".dev.runtime.json",
        "\xEF\xBB\xBF"
        R"({"log": {"max_backups": 4}})");
  auto [configuration, error] = load();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(configuration.rest_server.listen_address, ":8811");
  EXPECT_EQ(configuration.log.max_backups, 4);
  ASSERT_EQ(configuration.links->size(), 1u);
  // Both files load: the byte-order marks are skipped, and the lone Latin-1 byte in the name is
  // replaced by a fixed three-byte sequence instead of failing the load.
  EXPECT_EQ(configuration.links->at(0).name, "Caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace bridge::config
