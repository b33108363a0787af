#include "bridge/config/secret_masking.h"

#include "config/json_text.h"

namespace bridge::config {

bool IsSecretMemberName(std::string_view name) {
  return ::config::EqualFold(name, "password") || ::config::EqualFold(name, "token");
}

std::string MaskUrlUserInfo(std::string_view text) {
  constexpr std::string_view kSchemeEnd = "://";
  // Where a URL ends in running text. The user information is taken up to the URL's last '@':
  // a hand-written password may hold '/', '?' or '#', and hiding a host that is followed by an
  // '@' in its path is the lesser harm.
  constexpr std::string_view kUrlEnd = " \t\r\n\"'<>";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t scheme = text.find(kSchemeEnd, from);
    if (scheme == std::string_view::npos)
      break;
    const std::size_t start = scheme + kSchemeEnd.size();
    std::size_t end = text.find_first_of(kUrlEnd, start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(from, start - from));
    if (at != std::string_view::npos)
      out.append(kSecretMask);
    from = at == std::string_view::npos ? start : start + at;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace bridge::config
