#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/json_file_configuration.h"

// Secret values at rest: AES-256-GCM with the configuration key. A sealed value is stored as
// the prefix "enc:v1:" followed by the base64 of nonce (12 bytes), ciphertext and tag (16
// bytes). A stored value not in that form is clear text, also when it starts with the prefix.
namespace config {

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// True when the stored value is in the sealed form: the prefix, then exact base64 of at least
// a nonce and a tag. Whether it opens with a given key is OpenSecret's answer.
bool IsSealed(std::string_view stored);

// Encrypts clear text under key with a fresh random nonce.
base::Result<std::string> SealSecret(const PrivateKey& key, std::string_view clear);

// The clear text of a sealed value; nullopt when it is not sealed, is damaged, or was sealed
// with another key.
std::optional<std::string> OpenSecret(const PrivateKey& key, std::string_view stored);

// A new key from the system's random source.
base::Result<PrivateKey> GenerateKey();

// The key's text form as stored in a key file (base64), and its reading: white space around the
// text is ignored, and the bytes decoded before the first invalid character are copied into a
// zero-filled key (at most 32 of them).
std::string KeyToText(const PrivateKey& key);
PrivateKey KeyFromText(std::string_view text);

}  // namespace config
