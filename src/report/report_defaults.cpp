/*
 * Loads a configuration file the way the bridge does at start and turns it into the report form's
 * defaults. The ".json" suffix is removed because the loader takes the stem, e.g.
 * "C:/x/bridge.json" becomes "C:/x/bridge". An InitConfiguration error comes back with empty data.
 */
#include "report/report_defaults.h"

#include "bridge/config/app_configuration.h"
#include "bridge/config/config_validation.h"
#include "config/json_file_configuration.h"

namespace report {

ReportDefaults GenerateReportUserData(const std::string& path) {
  constexpr std::string_view kExtension = ".json";
  std::string stem = path;
  if (stem.ends_with(kExtension))
    stem.resize(stem.size() - kExtension.size());

  bridge::config::AppConfiguration configuration;
  // Only the JsonFileConfiguration base part is replaced, before the file name is set.
  static_cast<config::JsonFileConfiguration&>(configuration) = config::NewJsonConfig("rezaridezur");
  configuration.FileName = stem;
  if (base::Error err = bridge::config::InitConfiguration(configuration))
    return ReportDefaults{{}, err};
  bridge::config::VerifyConfiguration(configuration);
  return ReportDefaults{ReportDefaultsFromConfig(configuration), {}};
}

}  // namespace report
