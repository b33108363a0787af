#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/config/app_configuration.h"
#include "config/secret_cipher.h"
#include "log/logs.h"
#include "store_fixture.h"

namespace bridge::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "hunter2-clear";
constexpr const char* kToken = "tok-123-clear";

// A configuration with one Channel API connector holding a password and a token.
std::string mainFile(const std::string& password, const std::string& token) {
  return R"({"links": [{"id": "L", "name": "radio", "connectors": [
    {"id": "C", "type": "vocly-channel-api", "name": "vocly", "channel_api_url": "wss://x/ws/n",
     "username": "u", "channel": "c", "stream_guard_timeout_ms": 1500,
     "password": ")" +
         password + R"(", "token": ")" + token + R"("}]}],
  "rest_server": {"listen_address": ":8811"},
  "log": {"log_file": "bridge.log", "max_size_mb": 20, "max_backups": 2}})";
}

PrivateKey filledKey(std::uint8_t byte) {
  PrivateKey key{};
  key.fill(byte);
  return key;
}

// Sends the process's log lines to a file of the scratch folder while it lives.
class ScopedLogFile {
 public:
  explicit ScopedLogFile(std::string path) : path_(std::move(path)) {
    logging::LoggerUpdate(logging::LogSettings{path_, 100, 1, false});
  }
  ~ScopedLogFile() {
    logging::LogSettings console;
    console.console = true;
    logging::LoggerUpdate(console);
  }
  std::string Text() const { return configtest::ReadAll(path_); }

 private:
  std::string path_;
};

class SecretsTest : public configtest::StoreTest {
 protected:
  const ConnectorConfig& connector(const AppConfiguration& configuration) {
    return configuration.links->at(0).connectors->at(0);
  }
};

TEST_F(SecretsTest, GivenKeySealsSecretsAndReadsThemBack) {
  write(".json", mainFile(kPassword, kToken));
  write(".dev.key", ::config::KeyToText(filledKey(9)));
  auto [configuration, error] = load();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(connector(configuration).password, kPassword);  // plain values keep working

  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  const std::string written = configtest::ReadAll(file(".json"));
  EXPECT_THAT(written, Not(HasSubstr(kPassword)));
  EXPECT_THAT(written, Not(HasSubstr(kToken)));
  EXPECT_THAT(written, HasSubstr("\"password\": \"enc:v1:"));
  EXPECT_FALSE(std::filesystem::exists(file(".key")));

  ResetStartupConfigForTesting();
  auto [reloaded, reloadError] = load();
  ASSERT_FALSE(reloadError);
  EXPECT_EQ(connector(reloaded).password, kPassword);
  EXPECT_EQ(connector(reloaded).token, kToken);

  // Unchanged values keep their stored text, so writing again changes no byte.
  ASSERT_FALSE(writeUpdatedConfigToFile(reloaded, file(".json")));
  EXPECT_EQ(configtest::ReadAll(file(".json")), written);
}

TEST_F(SecretsTest, WithoutKeyAnOwnerOnlyKeyIsGeneratedFirst) {
  for (const std::string environment : {"dev", "prod"}) {
    freshFolder();
    ScopedLogFile logFile(file(".log"));
    write(".json", mainFile(kPassword, kToken));
    auto [configuration, error] = load(environment);
    ASSERT_FALSE(error);
    ASSERT_FALSE(configuration.Key.has_value());

    ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
    ASSERT_TRUE(std::filesystem::exists(file(".key"))) << environment;
    EXPECT_EQ(configtest::PermissionBits(file(".key")), 0600u);
    const std::string written = configtest::ReadAll(file(".json"));
    EXPECT_THAT(written, Not(HasSubstr(kPassword)));
    EXPECT_THAT(written, Not(HasSubstr(kToken)));

    ResetStartupConfigForTesting();
    auto [reloaded, reloadError] = load(environment);
    ASSERT_FALSE(reloadError);
    EXPECT_EQ(connector(reloaded).password, kPassword);
    EXPECT_EQ(connector(reloaded).token, kToken);

    // The key itself appears in no log line.
    const std::string keyText = configtest::ReadAll(file(".key"));
    const std::string logText = logFile.Text();
    EXPECT_THAT(logText, HasSubstr("Generated a new configuration key in " + file(".key")));
    EXPECT_THAT(logText, Not(HasSubstr(keyText.substr(0, 43))));
    EXPECT_THAT(log.sink->Text(), Not(HasSubstr(keyText.substr(0, 43))));
  }
}

TEST_F(SecretsTest, ExistingKeyFileIsNeverReplaced) {
  write(".json", mainFile(kPassword, ""));
  auto [configuration, error] = load();
  ASSERT_FALSE(error);
  // A key file that appeared after loading is used, not overwritten.
  write(".key", ::config::KeyToText(filledKey(5)));
  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  EXPECT_EQ(configtest::ReadAll(file(".key")), ::config::KeyToText(filledKey(5)));
  ResetStartupConfigForTesting();
  EXPECT_EQ(connector(load().configuration).password, kPassword);
}

TEST_F(SecretsTest, UnreadableKeyFileStopsTheWrite) {
  write(".json", mainFile(kPassword, ""));
  auto [configuration, error] = load();
  std::filesystem::create_directory(file(".dev.key"));  // exists, cannot be read as a file
  const std::string before = configtest::ReadAll(file(".json"));
  const base::Error writeError = writeUpdatedConfigToFile(configuration, file(".json"));
  ASSERT_TRUE(writeError);
  EXPECT_THAT(writeError.message(), HasSubstr("cannot be read"));
  EXPECT_EQ(configtest::ReadAll(file(".json")), before);
}

TEST_F(SecretsTest, NoSecretsNoKeyFile) {
  write(".json", R"({"links": [{"id": "L", "name": "radio", "connectors": []}]})");
  auto [configuration, error] = load();
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  EXPECT_FALSE(std::filesystem::exists(file(".key")));
}

TEST_F(SecretsTest, ForeignSealedValueIsKeptAsStoredAndReportedOnce) {
  ScopedLogFile logFile(file(".log"));
  const std::string foreign = *::config::SealSecret(filledKey(1), "other-secret");
  write(".json", mainFile(foreign, kToken));
  write(".dev.key", ::config::KeyToText(filledKey(2)));
  auto [configuration, error] = load();
  ASSERT_FALSE(error);
  EXPECT_EQ(connector(configuration).password, foreign);
  EXPECT_EQ(connector(configuration).token, kToken);

  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  const std::string written = configtest::ReadAll(file(".json"));
  EXPECT_THAT(written, HasSubstr("\"password\": \"" + foreign + "\""));
  EXPECT_THAT(written, Not(HasSubstr(kToken)));

  ResetStartupConfigForTesting();
  auto reloaded = load();
  EXPECT_EQ(connector(reloaded.configuration).password, foreign);
  EXPECT_EQ(connector(reloaded.configuration).token, kToken);

  const std::string logText = logFile.Text();
  const std::string report = "The password of connector 'vocly' in link 'radio' is encrypted";
  EXPECT_THAT(logText, HasSubstr(report));
  EXPECT_EQ(logText.find(report), logText.rfind(report));
  EXPECT_THAT(logText, Not(HasSubstr(foreign.substr(::config::kSealedPrefix.size()))));
}

TEST_F(SecretsTest, KeyTextWithSurroundingWhiteSpaceOpensTheSecrets) {
  const PrivateKey key = filledKey(3);
  write(".json",
        mainFile(*::config::SealSecret(key, kPassword), *::config::SealSecret(key, kToken)));
  {
    configtest::ScopedEnv fromEnvironment("CONFIG_KEY", " " + ::config::KeyToText(key) + "\n");
    auto [configuration, error] = load();
    ASSERT_FALSE(error);
    EXPECT_EQ(connector(configuration).password, kPassword);
  }
  ResetStartupConfigForTesting();
  write(".dev.key", ::config::KeyToText(key) + " \t\r\n");
  auto [configuration, error] = load();
  ASSERT_FALSE(error);
  EXPECT_EQ(connector(configuration).password, kPassword);
  EXPECT_EQ(connector(configuration).token, kToken);
}

TEST_F(SecretsTest, MissingKeyWithSealedValuesRefusesANewKey) {
  // Sealed with a key that has gone missing; the token is typed in clear.
  const std::string sealed = *::config::SealSecret(filledKey(4), kPassword);
  write(".json", mainFile(sealed, kToken));
  auto [configuration, error] = load();
  ASSERT_FALSE(error);
  const std::string before = configtest::ReadAll(file(".json"));

  const base::Error writeError = writeUpdatedConfigToFile(configuration, file(".json"));
  ASSERT_TRUE(writeError);
  EXPECT_THAT(writeError.message(), HasSubstr("holds encrypted secret values"));
  EXPECT_THAT(writeError.message(), HasSubstr(file(".dev.key")));
  EXPECT_FALSE(std::filesystem::exists(file(".key")));
  EXPECT_FALSE(std::filesystem::exists(file(".dev.key")));
  EXPECT_EQ(configtest::ReadAll(file(".json")), before);

  // With the key back, the same write seals the token under that key.
  write(".key", ::config::KeyToText(filledKey(4)));
  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  ResetStartupConfigForTesting();
  auto reloaded = load();
  EXPECT_EQ(connector(reloaded.configuration).password, kPassword);
  EXPECT_EQ(connector(reloaded.configuration).token, kToken);
  EXPECT_THAT(configtest::ReadAll(file(".json")), Not(HasSubstr(kToken)));
}

TEST_F(SecretsTest, ClearValueThatLooksSealedIsSealed) {
  const std::string lookalike = std::string(::config::kSealedPrefix) + "my password";
  write(".json", mainFile(lookalike, ""));
  write(".dev.key", ::config::KeyToText(filledKey(6)));
  auto [configuration, error] = load();
  ASSERT_FALSE(error);
  EXPECT_EQ(connector(configuration).password, lookalike);

  ASSERT_FALSE(writeUpdatedConfigToFile(configuration, file(".json")));
  EXPECT_THAT(configtest::ReadAll(file(".json")), Not(HasSubstr("my password")));
  ResetStartupConfigForTesting();
  EXPECT_EQ(connector(load().configuration).password, lookalike);
}

TEST_F(SecretsTest, SealedValuesOfAFailedDocumentAreStillOpened) {
  const std::string sealed = *::config::SealSecret(filledKey(7), kPassword);
  // A second link with an unknown connector type fails the document after the first link.
  std::string text = mainFile(sealed, "");
  text.replace(text.rfind("}]}]"), 4, R"(}]}, {"connectors": [{"type": "x"}]}])");
  write(".json", text);
  write(".dev.key", ::config::KeyToText(filledKey(7)));
  auto [configuration, error] = load();
  ASSERT_TRUE(error);
  EXPECT_EQ(connector(configuration).password, kPassword);
  EXPECT_EQ(configuration.Key, filledKey(7));
}

}  // namespace
}  // namespace bridge::config
