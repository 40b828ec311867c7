/*
 * Builds the one error text that lock() and with() share.
 */
#include "core/src/base/poison_lock.h"

#include <fmt/format.h>

namespace torvex::base {

std::string poisoned_text(std::string_view name) { return fmt::format("{} lock poisoned", name); }

}  // namespace torvex::base
