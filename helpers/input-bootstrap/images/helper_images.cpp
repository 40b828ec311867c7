/*
 * Hands out the two embedded program images, each running from its start symbol up to its end
 * symbol.
 */
#include "helpers/input-bootstrap/images/helper_images.h"

extern "C" {
// C linkage keeps these names unmangled to match the symbols.
extern const std::uint8_t torvex_collector_image_start[];
extern const std::uint8_t torvex_collector_image_end[];
extern const std::uint8_t torvex_maintenance_image_start[];
extern const std::uint8_t torvex_maintenance_image_end[];
}

namespace torvex::input_host {

persistent::HelperImages helper_images() {
  return {{torvex_collector_image_start, torvex_collector_image_end},
          {torvex_maintenance_image_start, torvex_maintenance_image_end}};
}

}  // namespace torvex::input_host
