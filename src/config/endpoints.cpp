/*
 * Each endpoint comes from its environment variable, or from the built-in default when that
 * variable is unset.
 */
#include "config/endpoints.h"

#include <cstdlib>

#include "build_settings.h"

namespace config {
namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset and also yields the built-in default.
  return (value != nullptr && *value != '\0') ? value : fallback;
}

}  // namespace

std::string ReportEndpointUrl() {
  return FromEnvironment("REZARIDEZUR_REPORT_URL", REZ_DEFAULT_REPORT_URL);
}

std::string PublicChannelApiHost() {
  return FromEnvironment("REZARIDEZUR_PUBLIC_CHANNEL_API_HOST",
                         REZ_DEFAULT_PUBLIC_CHANNEL_API_HOST);
}

std::string EnterpriseChannelApiHost() {
  return FromEnvironment("REZARIDEZUR_ENTERPRISE_CHANNEL_API_HOST",
                         REZ_DEFAULT_ENTERPRISE_CHANNEL_API_HOST);
}

}  // namespace config
