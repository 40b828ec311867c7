/*
 * Prints the fields zero-padded; the first two bytes of data4 form the fourth group, and doubled
 * braces yield literal ones.
 */
#include "platform/win32/guid.h"

#include <fmt/format.h>

namespace torvex::platform::win32 {

std::string Guid::to_string() const {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     data1, data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4],
                     data4[5], data4[6], data4[7]);
}

}  // namespace torvex::platform::win32
