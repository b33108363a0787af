/*
 * Runs the template or service command when either handles the arguments, otherwise the bridge
 * itself.
 */
#include "app/entry.h"
#include "app/service_command.h"
#include "app/template_conversion.h"

int main(int argc, char** argv) {
  if (auto status = app::RunTemplateCommand(argc, argv))
    return *status;
  if (auto status = app::RunServiceCommand(argc, argv))
    return *status;
  return app::Main(argc, argv);
}
