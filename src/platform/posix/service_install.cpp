/*
 * Gives Linux builds the service install and removal calls, each of which only returns an error
 * pointing to systemd instead.
 */
#include "platform/service_control.h"

namespace platform {

namespace {

base::Error windowsOnly() {
  return base::Error(
      "the service control manager exists only on Windows; on Linux the program runs as a "
      "systemd service (see packaging/rezaridezur.service)");
}

}  // namespace

base::Error InstallService(const ServiceIdentity&, const std::vector<std::string>&) {
  return windowsOnly();
}

base::Error UninstallService(const ServiceIdentity&) {
  return windowsOnly();
}

}  // namespace platform
