#include "platform/service_control.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform {
namespace {

// There is no service control manager here: a system service manager (systemd) runs the
// program as a console program and ends it with a termination signal.
class ConsoleWrapper : public ServiceWrapper {
 public:
  explicit ConsoleWrapper(ServiceProgram& program) : program_(program) {}

  base::Error Run() override {
    if (auto err = program_.Start())
      return err;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopRequested_; });
    }
    return program_.Stop();
  }

  void RequestStop() override {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    cv_.notify_all();
  }

 private:
  ServiceProgram& program_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
};

}  // namespace

base::Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                                ServiceIdentity identity) {
  if (identity.name.empty())
    return base::Error("service name is empty");
  return std::unique_ptr<ServiceWrapper>(std::make_unique<ConsoleWrapper>(program));
}

}  // namespace platform
