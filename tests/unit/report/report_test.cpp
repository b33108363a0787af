#include "report/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse_query.hpp>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "bridge/config/secret_masking.h"
#include "support/env_vars.h"
#include "support/https_test_server.h"
#include "support/scratch_dir.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

class TempDir : public testsupport::ScratchDir {
 public:
  TempDir() : testsupport::ScratchDir("rez-report") {}
  fs::path Write(const std::string& name, const std::string& content) const {
    std::ofstream(path() / name, std::ios::binary) << content;
    return path() / name;
  }
};

TEST(RemoveCredentials, MasksStringValuesOfPasswordAndToken) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"password":"secret","x":1})", R"({"password":"********","x":1})"},
      {R"({"token":"abc","password":"p"})", R"({"token":"********","password":"********"})"},
      {R"({"password":"a\"b\\","n":"x"})", R"({"password":"********","n":"x"})"},
      {R"({"password":1234,"token":null})", R"({"password":1234,"token":null})"},
      {R"({"name":"plain"})", R"({"name":"plain"})"},
      {R"([{"password":"a"},{"password":"b"}])",
       R"([{"password":"********"},{"password":"********"}])"},
      // Names are matched as the configuration reader matches them: any letter case, escapes
      // resolved.
      {R"({"Password":"a","TOKEN":"b","pAsSwOrD":"c"})",
       R"({"Password":"********","TOKEN":"********","pAsSwOrD":"********"})"},
      {R"({"password":"a","token":"b"})", R"({"password":"********","token":"********"})"},
      {R"({"passwords":"a","my_token":"b","x":"password"})",
       R"({"passwords":"a","my_token":"b","x":"password"})"},
      // User information of URLs in any other value.
      {R"({"channel_api_url":"wss://user:s3cret@host:8443/ws/net","n":"wss://host/ws"})",
       R"({"channel_api_url":"wss://********@host:8443/ws/net","n":"wss://host/ws"})"},
      {R"({"Channel_API_URL":"wss:\/\/u:p@h\/ws"})",
       R"({"Channel_API_URL":"wss://********@h/ws"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoveCredentials(c.in), c.out) << c.in;
}

TEST(MaskUrlUserInfo, HidesUserInformationOfEveryUrl) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"wss://user:secret@host/ws", "wss://********@host/ws"},
      {"wss://token@host", "wss://********@host"},
      {"wss://host:443/ws/net", "wss://host:443/ws/net"},
      {"plain text without URLs", "plain text without URLs"},
      // A hand-written password may hold characters that end an authority.
      {"wss://u:pa/ss?#@host/ws", "wss://********@host/ws"},
      {"wss://u:a@b@host/ws", "wss://********@host/ws"},
      {"'ws://a:b@h/x' and 'https://c:d@e' then user@example.com",
       "'ws://********@h/x' and 'https://********@e' then user@example.com"},
      {"WSS://U:P@H", "WSS://********@H"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge::config::MaskUrlUserInfo(c.in), c.out) << c.in;
}

TEST(ReportDefaults, EnterpriseConnectorGivesAccountAndNetwork) {
  testsupport::SetEnvVar("REZARIDEZUR_PUBLIC_CHANNEL_API_HOST", "public.example");
  struct Case {
    std::vector<std::pair<std::string, std::string>> connectors;  // url, username
    std::string account;
    std::string network;
  };
  const Case cases[] = {
      {{{"wss://corp.example/ws/AcmeNet", "alice"}}, "alice", "acmenet"},
      {{{"wss://corp.example/ws/AcmeNet/", "alice"}}, "alice", "acmenet"},
      {{{"wss://public.example/ws", "bob"}}, "bob", ""},
      {{{"wss://public.example/ws", "bob"}, {"wss://corp.example/ws/n1", "carol"}}, "carol", "n1"},
      {{}, "", ""},
      // A URL without a path: its user information is not taken for a network name.
      {{{"wss://alice:s3cret@corp.example", "alice"}}, "alice", "********@corp.example"},
  };
  for (const auto& c : cases) {
    bridge::config::AppConfiguration configuration;
    bridge::config::LinkConfig link;
    link.connectors.emplace();
    for (const auto& [url, username] : c.connectors) {
      bridge::config::ConnectorConfig connector;
      connector.type = "vocly-channel-api";
      connector.channel_api_url = url;
      connector.username = username;
      link.connectors->push_back(connector);
    }
    configuration.links = std::vector<bridge::config::LinkConfig>{link};
    ReportUserData defaults = ReportDefaultsFromConfig(configuration);
    EXPECT_EQ(defaults.account, c.account);
    EXPECT_EQ(defaults.network, c.network);
    EXPECT_EQ(defaults.email, "");
  }
  testsupport::UnsetEnvVar("REZARIDEZUR_PUBLIC_CHANNEL_API_HOST");
}

TEST(ReadReportUserData, RejectsInvalidJson) {
  EXPECT_EQ(readReportUserData("{nope").error().message(), "invalid json received");
  auto data = readReportUserData(R"({"account":"a","network":"n","email":"e","message":"m"})");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->message, "m");
}

TEST(ReadReportUserData, ReadsABodyWithAByteOrderMarkAndLatin1Bytes) {
  auto data = readReportUserData("\xEF\xBB\xBF{\"account\":\"a\",\"message\":\"gr\xFC\xDF\"}");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data->account, "a");
  EXPECT_EQ(data->message, "gr\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ReportText, SectionsInOrderWithMaskedConfigAndLogTail) {
  TempDir dir;
  auto config = dir.Write("bridge.json", "{\n\t\"links\": [ {\"Password\": \"hunter2\"} ]\n}");
  // A line written before URLs were masked in the log.
  auto log =
      dir.Write("bridge.log", std::string(1000, 'x') + "\nConnected to 'wss://u:hunter3@h/ws'\n");
  ReportContext context{
      {}, config.string(), "1.28.1", std::chrono::steady_clock::now(), log.string(), false};
  std::string text = generateSendLogData({"a", "", "", "help me"}, context);

  EXPECT_EQ(text.rfind("help me\r\n\r\n-----Active Config-----\r\n", 0), 0u) << text;
  EXPECT_THAT(text, Not(HasSubstr("Command line")));
  EXPECT_THAT(text, HasSubstr(config.string() + R"({"links":[{"Password":"********"}]})"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("\nConnected to 'wss://********@h/ws'\n"));
  EXPECT_THAT(text, Not(HasSubstr("hunter3")));
  auto systemInfo = text.find("\r\n-----System Info-----\r\nplatform: ");
  auto bridgeLog = text.find("\r\n-----Bridge Log-----\r\n" + std::string(1000, 'x'));
  ASSERT_NE(systemInfo, std::string::npos);
  ASSERT_NE(bridgeLog, std::string::npos);
  EXPECT_LT(systemInfo, bridgeLog);
  EXPECT_THAT(text, HasSubstr("\r\nversion: 1.28.1\r\n"));
  EXPECT_THAT(text, HasSubstr(" sec\r\nwin_service: false\r\n"));
}

TEST(ReportText, CommandLineMissingFilesAndLargeLog) {
  TempDir dir;
  auto bad = dir.Write("bad.json", "{not json");
  auto log = dir.Write("big.log", std::string(600000, 'a') + std::string(400000, 'b'));
  ReportContext context{{"-c", "bad"}, bad.string(), "1", std::chrono::steady_clock::now(),
                        log.string(),  false};
  std::string text = generateSendLogData({}, context);
  EXPECT_THAT(text, HasSubstr("\r\n-----Command line-----\r\n-c bad \r\n-----Active Config"));
  EXPECT_THAT(text, HasSubstr(bad.string() + "Invalid json: "));
  EXPECT_EQ(text.substr(text.size() - 400001), "\n" + std::string(400000, 'b'));

  // A file the bridge accepts is shown, not called invalid: a Windows editor's byte-order mark.
  auto marked = dir.Write("marked.json", "\xEF\xBB\xBF{\"links\": []}");
  context.configFilePath = marked.string();
  text = generateSendLogData({}, context);
  EXPECT_THAT(text, HasSubstr(marked.string() + R"({"links":[]})"));

  context.configFilePath = (dir.path() / "missing.json").string();
  context.logPath = (dir.path() / "missing.log").string();
  text = generateSendLogData({}, context);
  EXPECT_THAT(text, HasSubstr("Unable to load the config file " + context.configFilePath + ": "));
  EXPECT_THAT(text, HasSubstr("Unable to load the log file " + context.logPath + ": "));
}

TEST(ReportEncoding, FormIsSortedAndGzipRoundTrips) {
  EXPECT_EQ(FormEncode({{"username", "a b"}, {"data", "x&y=z\r\n"}, {"email", "m@n.o"}}),
            "data=x%26y%3Dz%0D%0A&email=m%40n.o&username=a+b");
  std::string text(5000, 'q');
  std::string packed = compressLogData(text);
  ASSERT_FALSE(packed.empty());
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
  EXPECT_EQ(Gunzip(packed), text);
}

class ReportUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    HttpsTestServer::MakeCertificates(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    testsupport::SetEnvVar("SSL_CERT_FILE", (certs_->path() / "ca.pem").string());
  }
  void TearDown() override { testsupport::UnsetEnvVar("SSL_CERT_FILE"); }

  ReportContext Context() {
    config_ = dir_.Write("c.json", R"({"links":[{"token":"tok-123","password":"pw-456"}]})");
    log_ = dir_.Write("c.log", "line\n");
    return {{}, config_.string(), "1.28.1", std::chrono::steady_clock::now(), log_.string(), false};
  }

  static inline TempDir* certs_ = nullptr;
  TempDir dir_;
  fs::path config_;
  fs::path log_;
};

TEST_F(ReportUploadTest, PostsCompressedFormWithHeaders) {
  HttpsTestServer server(certs_->path());
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/report";
  ASSERT_FALSE(sendLogToVocly({"acc", "", "me@x.y", "msg"}, Context(), {url}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.target(), "/report");
  EXPECT_EQ(request["Content-Encoding"], "gzip");
  EXPECT_EQ(request["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(request["User-Agent"], "VoclyWork/Bridge 1.28.1 (windows)");
  std::string form = Gunzip(request.body());
  auto params = boost::urls::parse_query(form);
  ASSERT_TRUE(params);
  std::map<std::string, std::string> fields;
  boost::urls::encoding_opts plusIsSpace;
  plusIsSpace.space_as_plus = true;
  for (auto param : *params)
    fields[param.key.decode(plusIsSpace)] = param.value.decode(plusIsSpace);
  EXPECT_EQ(fields.count("network"), 0u);
  EXPECT_EQ(fields["username"], "acc");
  EXPECT_EQ(fields["email"], "me@x.y");
  EXPECT_EQ(fields["version"], "1.28.1");
  EXPECT_THAT(fields["data"], HasSubstr("msg\r\n"));
  EXPECT_THAT(fields["data"], Not(HasSubstr("tok-123")));
  EXPECT_THAT(fields["data"], Not(HasSubstr("pw-456")));
}

TEST_F(ReportUploadTest, ReportsStatusTransportAndTimeoutFailures) {
  {
    HttpsTestServer server(certs_->path(), 500);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/report";
    EXPECT_EQ(sendLogToVocly({}, Context(), {url}).message(),
              "error sending the log: received 500 Internal Server Error(500)");
  }
  {
    // A server whose certificate the trust store does not know is refused.
    HttpsTestServer server(certs_->path());
    testsupport::UnsetEnvVar("SSL_CERT_FILE");
    testsupport::SetEnvVar("SSL_CERT_DIR", dir_.path().string());
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/report";
    auto error = sendLogToVocly({}, Context(), {url});
    testsupport::UnsetEnvVar("SSL_CERT_DIR");
    EXPECT_THAT(error.message(), ::testing::StartsWith("error sending log: "));
    EXPECT_TRUE(server.requests().empty());
  }
  {
    // An endpoint that accepts but never answers ends by the upload's time-out.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string url =
        "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/report";
    auto error = sendLogToVocly({}, Context(), {url, std::chrono::milliseconds(300)});
    EXPECT_THAT(error.message(), ::testing::StartsWith("error sending log: "));
    EXPECT_THAT(error.message(), HasSubstr("timed out"));
  }
  EXPECT_EQ(sendLogToVocly({}, Context(), {"not a url"}).message(),
            "error sending the log: unable to create http request");
}

TEST_F(ReportUploadTest, AnAbandonedUploadEndsAtOnceWhateverItsTimeOut) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket peer(io);
  std::string url =
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/report";
  std::stop_source cancel;
  // The request is abandoned once the upload is under way and its server stays silent.
  std::jthread canceller([&] {
    silent.accept(peer);
    cancel.request_stop();
  });
  auto error = sendLogToVocly({}, Context(), {url, std::chrono::hours(1), cancel.get_token()});
  canceller.join();
  EXPECT_EQ(error.message(), "error sending log: request cancelled");
}

}  // namespace
}  // namespace report
