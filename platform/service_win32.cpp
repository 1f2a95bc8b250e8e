// The service manager on Windows: none. A service there is told of through the service control
// manager, which the tool does not speak; a watch sends nothing and watches nothing.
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

void notifyStopping() noexcept {}

}  // namespace qj::platform
