#pragma once

namespace app {

// The whole process: connector registration, the service wrapper and its program.
int Main(int argc, char** argv);

}  // namespace app
