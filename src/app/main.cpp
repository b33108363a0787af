#include "app/entry.h"
#include "app/template_conversion.h"

int main(int argc, char** argv) {
  if (auto status = app::RunTemplateCommand(argc, argv))
    return *status;
  return app::Main(argc, argv);
}
