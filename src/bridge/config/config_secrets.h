#pragma once

#include <string>

#include "base/result.h"
#include "bridge/config/config_model.h"

// The connectors' secret values (password, token) between the file and memory. In memory they
// are clear text; in the file they are sealed with the configuration key (config/secret_cipher.h).
namespace bridge::config {

// Replaces every sealed secret that opens with the configuration's key by its clear text and
// remembers its stored form. A sealed value that does not open (no key, another key, damaged)
// is kept exactly as stored and reported once in the "Bridge" log, without the value.
void OpenSecrets(AppConfiguration& configuration);

// A copy of the configuration as it is to be written: every clear secret sealed. An unchanged
// value keeps the stored text it was read from; a value that is still sealed is written as it
// is. When a clear secret must be sealed and no key is loaded, the key is loaded or generated
// first (JsonFileConfiguration::EnsureKey); without a stem, the stem is path without ".json".
// That is refused while the configuration still holds sealed values that its missing key would
// open: a generated key would leave two keys in one file.
base::Result<AppConfiguration> SealSecrets(const AppConfiguration& configuration,
                                           const std::string& path);

}  // namespace bridge::config
