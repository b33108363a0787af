#pragma once

#include <string>

#include "base/error.h"
#include "report/report.h"

namespace report {

struct ReportDefaults {
  ReportUserData data;
  base::Error error;
};

// The report form's defaults for the configuration file at path: the file is loaded from its
// stem (a trailing ".json" dropped) the way the bridge loads it at start, overlays and key
// included. A load error comes back with empty defaults.
ReportDefaults GenerateReportUserData(const std::string& path);

}  // namespace report
