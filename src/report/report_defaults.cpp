#include "report/report_defaults.h"

#include "bridge/config/app_configuration.h"
#include "bridge/config/config_validation.h"
#include "config/json_file_configuration.h"

namespace bridge::core {

ReportDefaults GenerateReportUserData(const std::string& path) {
  constexpr std::string_view kExtension = ".json";
  std::string stem = path;
  if (stem.ends_with(kExtension))
    stem.resize(stem.size() - kExtension.size());

  AppConfiguration configuration;
  static_cast<JsonFileConfiguration&>(configuration) = config::NewJsonConfig("rezaridezur");
  configuration.FileName = stem;
  if (base::Error err = InitConfiguration(configuration))
    return ReportDefaults{{}, err};
  VerifyConfiguration(configuration);
  return ReportDefaults{ReportDefaultsFromConfig(configuration), {}};
}

}  // namespace bridge::core
