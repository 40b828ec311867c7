#pragma once
// The shell's application builder: managed state registered by type and the
// ordered shell services, each a stand-in that records its addition and
// options (to the trace too). Used on the main thread during start-up.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/managed_state.h"
#include "platform/shell/trace.h"

namespace torvex::platform::shell {

struct Service {
  std::string name;
  std::vector<std::string> options;
};

class AppBuilder {
 public:
  AppBuilder(ManagedState& states, Trace& trace) : states_(states), trace_(trace) {}

  /// Registers T once under its display name; false when T is already managed.
  template <typename T>
  bool manage(std::string_view type_name, std::shared_ptr<T> value) {
    if (!states_.manage(std::move(value))) return false;
    trace_.record("manage", type_name);
    return true;
  }

  void add_service(std::string_view name, std::vector<std::string> options = {});
  const std::vector<Service>& services() const { return services_; }

 private:
  ManagedState& states_;
  Trace& trace_;
  std::vector<Service> services_;
};

}  // namespace torvex::platform::shell
