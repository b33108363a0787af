/*
 * Encrypts and decrypts single secret values with AES-256-GCM under a 32-byte key, and turns keys
 * into Base64 text and back. A sealed value is kSealedPrefix followed by the Base64 of nonce,
 * cipher text and tag. SealSecret builds it with a fresh random nonce, IsSealed checks only its
 * shape, and OpenSecret checks the shape and authenticates before returning clear text.
 */
#include "config/secret_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/base64.h"

namespace config {
namespace {

// The nonce and the tag surround the cipher text, so an empty clear text seals to 28 bytes before
// Base64.
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Lets unique_ptr free the OpenSSL context on every return path, failed steps included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

bool IsSealed(std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix))
    return false;
  const auto sealed = Base64Decode(stored.substr(kSealedPrefix.size()));
  // Only the shape is checked: a value in this form that has the wrong key or altered bytes still
  // counts as sealed.
  return sealed && sealed->size() >= static_cast<std::size_t>(kNonceSize + kTagSize);
}

base::Result<std::string> SealSecret(const PrivateKey& key, std::string_view clear) {
  // GCM cipher text is as long as the clear text, so the tag goes right after it, at body +
  // clear.size().
  std::vector<std::uint8_t> sealed(kNonceSize + clear.size() + kTagSize);
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* body = nonce + kNonceSize;
  // A fresh nonce on each call means sealing the same text twice gives different stored text.
  if (RAND_bytes(nonce, kNonceSize) != 1)
    return base::Error("no random nonce for a secret value");

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // && stops at the first failing step. In GCM, EncryptFinal adds no bytes, but it must run before
  // the tag can be read.
  const bool ok =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), body, &length,
                        reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), body + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + clear.size()) == 1;
  if (!ok)
    return base::Error("encrypting a secret value failed");
  return std::string(kSealedPrefix) + Base64Encode(sealed);
}

std::optional<std::string> OpenSecret(const PrivateKey& key, std::string_view stored) {
  if (!IsSealed(stored))
    return std::nullopt;
  auto sealed = Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!sealed || sealed->size() < static_cast<std::size_t>(kNonceSize + kTagSize)) {
    return std::nullopt;
  }
  const std::size_t bodySize = sealed->size() - kNonceSize - kTagSize;
  std::uint8_t* nonce = sealed->data();
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + bodySize;

  std::string clear(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The expected tag is set before DecryptFinal, which fails when the tag does not match, so a
  // wrong key or altered bytes yield nullopt rather than garbled text.
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, body, static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &length) == 1;
  if (!ok)
    return std::nullopt;
  return clear;
}

base::Result<PrivateKey> GenerateKey() {
  PrivateKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::Error("the system's random source gave no key");
  }
  return key;
}

std::string KeyToText(const PrivateKey& key) {
  return Base64Encode(key);
}

// Always returns a key: the decoded bytes fill it from the front, at most 32 of them are used, and
// any bytes they do not reach stay zero.
PrivateKey KeyFromText(std::string_view text) {
  // Editors and shells add line ends and blanks around the text; they are no part of the key.
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  PrivateKey key{};
  const std::vector<std::uint8_t> bytes = Base64DecodePrefix(text);
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

}  // namespace config
