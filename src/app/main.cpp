#include "app/entry.h"
#include "app/template_conversion.h"
#include "bridge/core/process_arguments.h"

int main(int argc, char** argv) {
  if (auto status = app::RunTemplateCommand(argc, argv))
    return *status;
  bridge::core::SetProcessArguments(argc, argv);
  return app::Main(argc, argv);
}
