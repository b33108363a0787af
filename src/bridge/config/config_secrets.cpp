/*
 * Moves the connectors' password and token between their sealed form in the file and clear text in
 * memory. forEachSecret walks every link and connector and hands each non-empty secret to a
 * callback; OpenSecrets and SealSecrets both use it. OpenSecrets records each opened value's
 * stored text in SealedSecrets, keyed by the clear text. SealSecrets writes that stored text back
 * for an unchanged value, so a rewrite does not seal it again. A value that cannot be opened stays
 * sealed and is reported once for each distinct stored text.
 */
#include "bridge/config/config_secrets.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <set>
#include <string_view>

#include "config/secret_cipher.h"
#include "log/logs.h"

namespace bridge::config {
namespace {

// Pairs a member name, used only in log text, with a pointer to the matching string in the
// connector's VoclyConfig base.
struct SecretMember {
  std::string_view name;
  std::string VoclyConfig::*field;
};

constexpr std::array<SecretMember, 2> kSecretMembers = {{
    {"password", &VoclyConfig::password},
    {"token", &VoclyConfig::token},
}};

// Calls fn(link index, link, connector, member name, value) for every non-empty secret.
template <typename Fn>
void forEachSecret(AppConfiguration& configuration, Fn&& fn) {
  if (!configuration.links)
    return;
  // Every link is counted, even one without a connector list, so the index is the link's position
  // in the list.
  std::size_t index = 0;
  for (auto& link : *configuration.links) {
    if (link.connectors) {
      for (auto& connector : *link.connectors) {
        for (const SecretMember& member : kSecretMembers) {
          // A VoclyConfig member pointer applies to a ConnectorConfig through its base. value is a
          // reference, so the callback can replace the secret in place.
          auto& value = connector.*member.field;
          if (!value.empty())
            fn(index, link, connector, member.name, value);
        }
      }
    }
    ++index;
  }
}

// Reports a sealed value that cannot be opened, once per process for each stored text.
void reportSealed(std::size_t linkIndex, const LinkConfig& link, const ConnectorConfig& connector,
                  std::string_view member, const std::string& stored, bool haveKey) {
  // These statics are shared by all calls and threads. The set is never cleared, so a text seen
  // once is never reported again, even after a reload.
  static std::mutex mu;
  static std::set<std::string> reported;
  {
    const std::lock_guard lock(mu);
    // insert fails for a text already in the set, which ends the call. The lock is released before
    // formatting and logging.
    if (!reported.insert(stored).second)
      return;
  }
  // A link without a name is named by its position, e.g. index 2 gives "Link #2".
  const std::string linkName = link.name.empty() ? fmt::format("Link #{}", linkIndex) : link.name;
  logging::NewLogger("Bridge").Error(fmt::format(
      "The {} of connector '{}' in link '{}' is encrypted and cannot be decrypted "
      "({}); it is kept as stored",
      member, connector.name, linkName,
      haveKey ? "the configuration key does not match" : "no configuration key is loaded"));
}

}  // namespace

void OpenSecrets(AppConfiguration& configuration) {
  // When no key is loaded, every sealed value is reported as one that cannot be opened.
  const std::optional<PrivateKey>& key = configuration.Key;
  forEachSecret(configuration,
                [&](std::size_t index, const LinkConfig& link, const ConnectorConfig& connector,
                    std::string_view member, std::string& value) {
                  if (!::config::IsSealed(value))
                    return;
                  std::optional<std::string> clear;
                  if (key)
                    clear = ::config::OpenSecret(*key, value);
                  if (!clear) {
                    reportSealed(index, link, connector, member, value, key.has_value());
                    return;
                  }
                  // Keyed by clear text, so SealSecrets can write an unchanged value back exactly
                  // as it was read.
                  configuration.SealedSecrets[*clear] = value;
                  value = std::move(*clear);
                });
}

base::Result<AppConfiguration> SealSecrets(const AppConfiguration& configuration,
                                           const std::string& path) {
  // Works on a copy: the caller's configuration keeps its clear values and gets neither a new key
  // nor a cleared map.
  AppConfiguration sealed = configuration;
  bool needKey = false;
  bool holdsSealed = false;
  forEachSecret(sealed, [&](std::size_t, const LinkConfig&, const ConnectorConfig&,
                            std::string_view, const std::string& value) {
    const bool isSealed = ::config::IsSealed(value);
    needKey = needKey || !isSealed;
    holdsSealed = holdsSealed || isSealed;
  });
  // With no clear secret to seal, the copy is already in written form, and no key is loaded or
  // made.
  if (!needKey)
    return sealed;

  if (!sealed.Key) {
    // The key work runs on a copy of the base record, so the stem can come from path; e.g.
    // "bridge.json" gives "bridge", and a path without that ending is used whole.
    JsonFileConfiguration files = sealed;
    if (files.FileName.empty()) {
      files.FileName = path;
      if (files.FileName.ends_with(".json"))
        files.FileName.resize(files.FileName.size() - 5);
    }
    // Values sealed with a key that is not there cannot be sealed again; a new key beside them
    // would leave the file needing two keys.
    if (holdsSealed && files.LoadKey() == ::config::KeySource::kNone) {
      return base::Errorf(
          "the configuration holds encrypted secret values but its key is not loaded; restore "
          "the key file {} or set CONFIG_KEY before writing new secret values",
          files.KeyFileName());
    }
    // Loads an existing key or generates one; the returned source tells which. A generated key is
    // logged with its fallback file name.
    auto source = files.EnsureKey();
    if (!source)
      return source.error().Wrap("no key for the secret values: ");
    if (*source == ::config::KeySource::kGenerated) {
      logging::NewLogger("Bridge").Println("Generated a new configuration key in",
                                           files.FallbackKeyFileName());
    }
    sealed.Key = files.Key;
    // Stored forms belong to the key they were read with.
    sealed.SealedSecrets.clear();
  }

  // The first sealing error is kept, every later callback returns at once, and the error becomes
  // the result.
  base::Error failure;
  forEachSecret(sealed, [&](std::size_t, const LinkConfig&, const ConnectorConfig&,
                            std::string_view, std::string& value) {
    if (failure || ::config::IsSealed(value))
      return;
    // An unchanged clear value gets back the sealed text it was read from, instead of a new one.
    if (auto stored = sealed.SealedSecrets.find(value); stored != sealed.SealedSecrets.end()) {
      value = stored->second;
      return;
    }
    auto text = ::config::SealSecret(*sealed.Key, value);
    if (!text) {
      failure = text.error();
      return;
    }
    value = std::move(*text);
  });
  if (failure)
    return failure;
  return sealed;
}

}  // namespace bridge::config
