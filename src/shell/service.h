#pragma once
// Services registered with the shell: a name, an optional page script, an initialisation step, and the
// commands a page may call (behind the command gate).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/platform.h"

namespace korvanta::shell {

struct ServiceDescription {
  std::string name;
  std::optional<PageScript> page_script;
  std::function<Result<void>()> initialise;  // may be empty
  // Handles one command of this service. Returns false when the service has no command of that name;
  // otherwise it answers through `reply` exactly once, now or later, from any thread.
  std::function<bool(const std::string& command, const PageCall& call, PageReplyFn& reply)> handle;
};

// The registered services in registration order. Filled during start-up, before the event loop runs,
// and read-only afterwards.
class ServiceRegistry {
 public:
  void add(ServiceDescription service) { services_.push_back(std::move(service)); }
  const ServiceDescription* find(std::string_view name) const {
    for (const auto& s : services_)
      if (s.name == name) return &s;
    return nullptr;
  }
  const std::vector<ServiceDescription>& all() const { return services_; }

 private:
  std::vector<ServiceDescription> services_;
};

}  // namespace korvanta::shell
