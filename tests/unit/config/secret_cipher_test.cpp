/*
 * Checks how key text is read and how secrets are sealed: the lenient KeyFromText, the strict
 * Base64Decode, and SealSecret, OpenSecret and IsSealed working together on the sealed text form.
 * Two helpers build the keys, so each case has a known key that is not all zero.
 */
#include "config/secret_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/base64.h"

namespace config {
namespace {

// Copies head into the first bytes of a zeroed key, and the rest stays zero.
PrivateKey keyOf(std::initializer_list<std::uint8_t> head) {
  PrivateKey key{};
  std::copy(head.begin(), head.end(), key.begin());
  return key;
}

// Sets byte i to first + i, cut to eight bits, so different values of first give different keys.
PrivateKey sequenceKey(int first) {
  PrivateKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Groups of four characters decode in order until one fails. The bytes decoded so far are kept and
// the rest of the key stays zero. Line breaks between groups are skipped, a short last group is
// dropped, and data after padding leaves the whole key zero.
TEST(KeyFromText, ZeroFillsAndStopsAtTheFirstInvalidGroup) {
  struct Case {
    std::string text;
    PrivateKey key;
  };
  const Case cases[] = {
      {"", PrivateKey{}},
      {"AQID", keyOf({1, 2, 3})},
      {"AQI=", keyOf({1, 2})},
      {"AQ==", keyOf({1})},
      {"AQID\r\nBAUG\n", keyOf({1, 2, 3, 4, 5, 6})},
      {"AQIDBA!!", keyOf({1, 2, 3})},  // invalid in the second group
      {"AQIDBA", keyOf({1, 2, 3})},    // unpadded last group
      {"AQ==AQID", PrivateKey{}},      // data after padding
      {"not base64 at all", PrivateKey{}},
      // 48 bytes: the first 32 are taken.
      {Base64Encode(std::vector<std::uint8_t>(48, 7)),
       [] {
         PrivateKey k{};
         k.fill(7);
         return k;
       }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyFromText(c.text), c.key) << c.text;
}

TEST(KeyFromText, ReadsWhatKeyToTextWroteWhateverSurroundsIt) {
  const PrivateKey key = sequenceKey(200);
  const std::string text = KeyToText(key);
  // Whitespace before or after the stored text is ignored, and text that is only whitespace gives
  // the zero key.
  for (const std::string& stored : {text, text + "\n", text + "\r\n", text + " ", text + "\t\n",
                                    text + "  \r\n\n", " " + text, "\n\t" + text + " \n"}) {
    EXPECT_EQ(KeyFromText(stored), key) << '"' << stored << '"';
  }
  EXPECT_EQ(KeyFromText(" \r\n\t"), PrivateKey{});
}

TEST(Base64, StrictDecodingRefusesWhatIsNotExact) {
  EXPECT_EQ(Base64Decode("AQID"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(Base64Decode(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(Base64Decode("AQI"));
  EXPECT_FALSE(Base64Decode("AQ\nID"));
  EXPECT_FALSE(Base64Decode("A==="));
}

TEST(SecretCipher, SealedValueOpensOnlyWithItsKey) {
  const PrivateKey key = sequenceKey(1);
  auto sealed = SealSecret(key, "pa55 word");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_THAT(*sealed, ::testing::Not(::testing::HasSubstr("pa55")));
  EXPECT_EQ(OpenSecret(key, *sealed), "pa55 word");
  EXPECT_FALSE(OpenSecret(sequenceKey(2), *sealed));

  // Each sealing uses a fresh nonce.
  EXPECT_NE(*SealSecret(key, "pa55 word"), *sealed);
  EXPECT_EQ(OpenSecret(key, *SealSecret(key, "")), "");
}

TEST(SecretCipher, DamagedOrForeignValuesDoNotOpen) {
  const PrivateKey key = sequenceKey(1);
  std::string sealed = *SealSecret(key, "secret");
  std::string flipped = sealed;
  // The ternary makes sure the character really changes, so the body is damaged 20 characters past
  // the prefix.
  flipped[kSealedPrefix.size() + 20] = flipped[kSealedPrefix.size() + 20] == 'A' ? 'B' : 'A';
  for (const std::string& stored :
       {flipped, sealed.substr(0, sealed.size() - 4), std::string(kSealedPrefix),
        std::string(kSealedPrefix) + "%%%", std::string("secret")}) {
    EXPECT_FALSE(OpenSecret(key, stored)) << stored;
  }
}

TEST(SecretCipher, OnlyTheCompleteSealedFormCountsAsSealed) {
  const std::string sealed = *SealSecret(sequenceKey(1), "");
  EXPECT_TRUE(IsSealed(sealed));
  EXPECT_TRUE(IsSealed(*SealSecret(sequenceKey(1), "a longer secret value")));
  // None of these counts as sealed: a prefix alone, a prefix before text that is not a valid body,
  // a cut or over-padded body, or a different prefix in front of a valid body.
  for (const std::string& clear :
       {std::string(kSealedPrefix), std::string(kSealedPrefix) + "my password",
        std::string(kSealedPrefix) + "AAAA", sealed.substr(0, sealed.size() - 4), sealed + "=",
        "ENC:V1:" + sealed.substr(kSealedPrefix.size()), std::string("secret")}) {
    EXPECT_FALSE(IsSealed(clear)) << clear;
  }
}

TEST(SecretCipher, GeneratedKeysDiffer) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace config
