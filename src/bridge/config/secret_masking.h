#pragma once

#include <string>
#include <string_view>

// What stands in for secrets wherever the configuration or a URL from it is shown: log lines,
// the diagnostic report and the management API's answers.
namespace bridge::config {

// Shown in place of a secret value.
inline constexpr std::string_view kSecretMask = "********";

// True for the members that hold secrets ("password", "token"), matched the way the
// configuration reader matches member names: without regard to ASCII letter case.
bool IsSecretMemberName(std::string_view name);

// The text with the user information of every URL in it ("wss://user:secret@host/...")
// replaced by kSecretMask ("wss://********@host/..."). A URL reaches to the next blank, quote
// or angle bracket; everything up to its last '@' counts as user information.
std::string MaskUrlUserInfo(std::string_view text);

}  // namespace bridge::config
