#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

// Sets an environment variable of this process (setenv is POSIX only).
inline void SetEnvVar(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Removes an environment variable of this process; on Windows an empty value removes it.
inline void UnsetEnvVar(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace testsupport
