// The service manager of this process: none yet.
#include "platform/service_manager.h"

namespace qj::platform {
namespace {

class NoManager final : public ServiceManager {
 public:
  void notify(std::string_view) override {}
  std::optional<std::chrono::microseconds> watchdog() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<ServiceManager> serviceManager() { return std::make_unique<NoManager>(); }

}  // namespace qj::platform
