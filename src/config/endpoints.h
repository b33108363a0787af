#pragma once

#include <string>

namespace config {

// The support report endpoint (REZARIDEZUR_REPORT_URL overrides the built-in default).
std::string ReportEndpointUrl();
// Host of the public network's Channel API (REZARIDEZUR_PUBLIC_CHANNEL_API_HOST).
std::string PublicChannelApiHost();
// Host of the enterprise network's Channel API (REZARIDEZUR_ENTERPRISE_CHANNEL_API_HOST).
std::string EnterpriseChannelApiHost();

}  // namespace config
