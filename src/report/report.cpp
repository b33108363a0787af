/*
 * Builds and uploads the bridge's problem report. generateSendLogData assembles CRLF-separated
 * text from the user's message, the command line, the configuration file with secrets masked, host
 * facts and the tail of the log. sendLogToVocly puts that text with the form fields into an
 * alphabetically ordered urlencoded form, gzips it when it can, and posts it through HttpsPost.
 * The report form's JSON is written and read here too, and its defaults are taken from a
 * configuration's Channel API connectors. CompactJson and RemoveCredentials scan JSON byte by byte
 * rather than reserializing it, so the report keeps the file's own spelling and escapes.
 */
#include "report/report.h"

#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "bridge/config/secret_masking.h"
#include "config/endpoints.h"
#include "config/json_text.h"
#include "log/logs.h"
#include "platform/host_info.h"
#include "report/https_post.h"

namespace report {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr int kLogTailLines = 5000;

void addLogSection(std::string& out, std::string_view title) {
  // A section header reads "\r\n-----Title-----\r\n".
  out.append(kCrLf).append("-----").append(title).append("-----").append(kCrLf);
}

void addLogString(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCrLf);
}

std::string ToLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Removes white space outside strings, leaving every other byte as it stands.
std::string CompactJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  // The scan tracks whether it is inside a string and whether the last byte was a backslash, so \"
  // does not end a string and spaces inside strings are kept. For example, {"a b" : 1} becomes {"a
  // b":1}.
  for (char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    if (c == '"')
      inString = true;
    out.push_back(c);
  }
  return out;
}

// The index just after the string literal that starts with the quote at start.
std::size_t stringLiteralEnd(std::string_view json, std::size_t start) {
  // Each backslash skips two bytes, so an escaped quote does not end the literal; an unterminated
  // literal ends at the end of the text. For example, "a\"b" starting at 0 ends at 6.
  std::size_t end = start + 1;
  while (end < json.size() && json[end] != '"')
    end += json[end] == '\\' ? 2 : 1;
  return std::min(end + 1, json.size());
}

// The text of a JSON string literal, escapes resolved as the configuration reader resolves them.
std::optional<std::string> decodeStringLiteral(std::string_view literal) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(literal, ec);
  if (ec || !value.is_string())
    return std::nullopt;
  return std::string(value.get_string());
}

void writeActiveConfig(std::string& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno carries the reason from the failed open.
  if (!in) {
    out.append("Unable to load the config file ")
        .append(path)
        .append(": ")
        .append(std::error_code(errno, std::generic_category()).message());
    return;
  }
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  out.append(path);
  // Read as the bridge reads it: a byte-order mark or stray Latin-1 bytes do not make it invalid.
  auto parsed = config::ParseJson(text);
  // An invalid file is reported by its parse error alone, and its contents are left out of the
  // report.
  if (!parsed.ok()) {
    out.append("Invalid json: ").append(parsed.error().message());
    return;
  }
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::string_view json = text;
  // ParseJson accepted the mark, but it is not JSON text, so it is dropped before the file is
  // copied.
  if (json.starts_with(kByteOrderMark))
    json.remove_prefix(kByteOrderMark.size());
  // Compacting must come first: RemoveCredentials only sees a member name when the colon follows
  // it directly and the string value follows the colon directly.
  out.append(RemoveCredentials(CompactJson(json)));
}

void writeSystemInfo(std::string& out, const ReportContext& context) {
  platform::HostInfo host = platform::ReadHostInfo();
  // Without platform details, the platform line falls back to the fixed "windows amd64".
  if (host.platform) {
    addLogString(out, "platform", *host.platform);
    addLogString(out, "family", host.family.value_or(""));
    addLogString(out, "product_version", host.productVersion.value_or(""));
  } else {
    addLogString(out, "platform", "windows amd64");
  }
  if (host.uptimeSeconds)
    addLogString(out, "system_uptime", std::to_string(*host.uptimeSeconds));
  if (host.memory) {
    // Shifting right by 20 gives whole mebibytes, e.g. 8589934592 bytes is shown as 8192.
    addLogString(out, "mem_total", std::to_string(host.memory->totalBytes >> 20));
    addLogString(out, "mem_available", std::to_string(host.memory->availableBytes >> 20));
    addLogString(out, "mem_used", std::to_string(host.memory->usedBytes >> 20));
  }
  addLogString(out, "version", context.version);
  // Measured from context.started, e.g. "12.345 sec".
  std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - context.started;
  addLogString(out, "uptime", fmt::format("{:.3f} sec", uptime.count()));
  addLogString(out, "win_service", context.windowsService ? "true" : "false");
}

}  // namespace

std::string ReportUserDataJson(const ReportUserData& data) {
  boost::json::object object;
  // Every field is written, and empty ones appear as "".
  object["account"] = data.account;
  object["network"] = data.network;
  object["email"] = data.email;
  object["message"] = data.message;
  return boost::json::serialize(object);
}

base::Result<ReportUserData> readReportUserData(std::string_view body) {
  auto parsed = config::ParseJson(body);
  // Uses the same lenient reader as the configuration files.
  if (!parsed)
    return base::Error("invalid json received");
  const boost::json::value& value = *parsed;
  if (!value.is_object()) {
    return base::Errorf("cannot decode {} into the report form",
                        value.is_array() ? "an array" : "a plain value");
  }
  ReportUserData data;
  const auto& object = value.as_object();
  // A missing or null member keeps its empty default; any other non-string value rejects the whole
  // form.
  for (auto [name, target] : {std::pair{"account", &data.account},
                              {"network", &data.network},
                              {"email", &data.email},
                              {"message", &data.message}}) {
    auto it = object.find(name);
    if (it == object.end() || it->value().is_null())
      continue;
    if (!it->value().is_string()) {
      return base::Errorf("the report form's \"{}\" must be a text", name);
    }
    *target = std::string(it->value().as_string());
  }
  return data;
}

ReportUserData ReportDefaultsFromConfig(const bridge::config::AppConfiguration& configuration) {
  ReportUserData defaults;
  if (!configuration.links)
    return defaults;
  const std::string publicFragment = "s://" + ToLower(config::PublicChannelApiHost()) + "/ws";
  for (const auto& link : *configuration.links) {
    if (!link.connectors)
      continue;
    for (const auto& connector : *link.connectors) {
      if (connector.type != "vocly-channel-api")
        continue;
      std::string url = ToLower(bridge::config::MaskUrlUserInfo(connector.channel_api_url));
      // A connector that is not on the public host returns at once with its account and the last
      // path segment of its URL. Otherwise its account is kept, and a later connector may replace
      // it.
      if (url.find(publicFragment) == std::string::npos) {
        defaults.account = connector.username;
        std::vector<std::string> pieces;
        std::string piece;
        std::istringstream parts(url);
        while (std::getline(parts, piece, '/'))
          pieces.push_back(piece);
        if (!url.empty() && url.back() == '/')
          pieces.push_back("");
        if (!pieces.empty() && pieces.back().empty())
          pieces.pop_back();
        defaults.network = pieces.empty() ? "" : pieces.back();
        return defaults;
      }
      defaults.account = connector.username;
    }
  }
  return defaults;
}

std::string RemoveCredentials(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  std::size_t i = 0;
  // Bytes outside string literals are copied unchanged; each literal is decoded once to decide how
  // it is treated.
  while (i < json.size()) {
    if (json[i] != '"') {
      out.push_back(json[i++]);
      continue;
    }
    const std::size_t end = stringLiteralEnd(json, i);
    const std::string_view literal = json.substr(i, end - i);
    i = end;
    const std::optional<std::string> text = decodeStringLiteral(literal);
    // A literal followed directly by ':' is a member name. If it names a secret and a string value
    // starts right after the colon, that value becomes kSecretMask, while numbers and other
    // non-string values are kept.
    if (i < json.size() && json[i] == ':') {
      out.append(literal).push_back(':');
      ++i;
      if (text && bridge::config::IsSecretMemberName(*text) && i < json.size() && json[i] == '"') {
        out.append("\"").append(bridge::config::kSecretMask).append("\"");
        i = stringLiteralEnd(json, i);
      }
      continue;
    }
    // Any other literal is a value. It is reserialized only when masking its URL user information
    // changes it, so untouched literals keep their original escapes; a literal that does not
    // decode is copied as it is.
    const std::string masked = text ? bridge::config::MaskUrlUserInfo(*text) : std::string();
    if (text && masked != *text) {
      out.append(config::WriteJson(boost::json::string(masked), config::JsonStyle::kCompact));
    } else {
      out.append(literal);
    }
  }
  return out;
}

std::string generateSendLogData(const ReportUserData& user, const ReportContext& context) {
  std::string out;
  // The message comes first, then the titled sections; each argument is followed by a space.
  out.append(user.message).append(kCrLf);
  if (!context.arguments.empty()) {
    addLogSection(out, "Command line");
    for (const auto& argument : context.arguments)
      out.append(argument).append(" ");
  }
  addLogSection(out, "Active Config");
  writeActiveConfig(out, context.configFilePath);
  addLogSection(out, "System Info");
  writeSystemInfo(out, context);
  addLogSection(out, "Bridge Log");
  // Only the last kLogTailLines (5000) lines of the log are included.
  auto tail = logging::TailLog(context.logPath, kLogTailLines);
  if (tail) {
    // Lines written before URLs were masked in the log may still carry user information.
    out.append(bridge::config::MaskUrlUserInfo(*tail));
  } else {
    out.append("Unable to load the log file ")
        .append(context.logPath)
        .append(": ")
        .append(tail.error().message());
  }
  return out;
}

std::string compressLogData(std::string_view text) {
  // Zero-initialization leaves the allocator fields null, so zlib uses its own allocator.
  z_stream stream{};
  // windowBits 15 + 16 asks zlib for a gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound is the largest possible output for this input, so one Z_FINISH call is expected
  // to finish; any other result returns empty.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END)
    return {};
  out.resize(written);
  return out;
}

std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // stable_sort keeps duplicate keys in the order they were given.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::urls::encoding_opts options;
  // Spaces become '+' and every byte outside the unreserved set is percent-encoded, e.g. "a b&c"
  // becomes "a+b%26c".
  options.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty())
      out.push_back('&');
    out.append(boost::urls::encode(key, boost::urls::unreserved_chars, options));
    out.push_back('=');
    out.append(boost::urls::encode(value, boost::urls::unreserved_chars, options));
  }
  return out;
}

base::Error sendLogToVocly(const ReportUserData& user, const ReportContext& context,
                           const ReportUpload& upload) {
  // After sorting, the form's keys read data, email, network (only when set), username, version.
  std::vector<std::pair<std::string, std::string>> fields{
      {"username", user.account},
      {"email", user.email},
      {"version", context.version},
      {"data", generateSendLogData(user, context)},
  };
  if (!user.network.empty())
    fields.emplace_back("network", user.network);
  std::string form = FormEncode(std::move(fields));
  std::string body = compressLogData(form);

  std::vector<std::pair<std::string, std::string>> headers;
  // An empty result means compression failed, so the plain form is sent without Content-Encoding.
  if (body.empty()) {
    body = std::move(form);
  } else {
    headers.emplace_back("Content-Encoding", "gzip");
  }
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  headers.emplace_back("User-Agent", "VoclyWork/Bridge " + context.version + " (windows)");

  auto target = boost::urls::parse_uri(upload.url);
  // A malformed URL is caught here, so it gets this error text instead of HttpsPost's.
  if (!target || target->scheme() != "https" || target->host().empty()) {
    return base::Error("error sending the log: unable to create http request");
  }
  auto answer = HttpsPost(upload.url, headers, body, upload.timeout, upload.cancel);
  if (!answer)
    return answer.error().Wrap("error sending log: ");
  // Any status other than 200 fails, e.g. "error sending the log: received 500 Internal Server
  // Error(500)".
  if (answer->status != 200) {
    return base::Errorf("error sending the log: received {}({})", answer->statusText,
                        answer->status);
  }
  return {};
}

}  // namespace report
