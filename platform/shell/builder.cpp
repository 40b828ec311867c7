/*
 * Appends shell services in call order, tracing each before its options are moved away.
 */
#include "platform/shell/builder.h"

namespace torvex::platform::shell {

void AppBuilder::add_service(std::string_view name, std::vector<std::string> options) {
  trace_.record("service", name, options);
  services_.push_back(Service{std::string(name), std::move(options)});
}

}  // namespace torvex::platform::shell
