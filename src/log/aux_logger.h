#pragma once

#include <string>
#include <string_view>

// The auxiliary structured logger: a process-wide key=value text logger on standard error,
// separate from the bridge's own log lines. An entry reads
//   time=2025-10-27T14:03:09.123 level=info msg="Starting rezaridezur in dev environment..."
// followed, once extended fields are on, by app=... env=...
namespace logging {

enum class AuxLevel { kInfo, kWarning, kError };

// Sets the fields every later entry carries: with extendedFields, "app" and "env".
void ConfigureAuxLogger(bool extendedFields, std::string app, std::string env);

void AuxLog(AuxLevel level, std::string_view message);

}  // namespace logging
