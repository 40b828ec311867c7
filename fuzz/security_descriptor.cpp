// Feeds arbitrary bytes to the descriptor readers and the SDDL parser: the
// ACE walk of every check kind, the task grant walk and the conversions must
// never read past the bytes, and whatever converts to SDDL must convert back
// to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/src/input_host/windows/persistent/security_rules.h"
#include "platform/security/security.h"

namespace persistent = torvex::input_host::persistent;
namespace sec = torvex::platform::security;

namespace {

constexpr std::string_view kFuzzUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

void check_all(sec::ByteView bytes) {
  for (int kind = 0; kind < 5; ++kind) {
    const auto k = *persistent::security_profile(kind);
    (void)persistent::verify_protected_security(bytes, k);
    (void)persistent::verify_task_descriptor(bytes, kFuzzUser, k);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const sec::ByteView bytes(data, size);
  check_all(bytes);
  if (auto text = sec::security_descriptor_to_sddl(bytes)) {
    auto again = sec::sddl_to_security_descriptor(*text);
    if (!again) std::abort();
    auto text_again = sec::security_descriptor_to_sddl(*again);
    if (!text_again || *text_again != *text) std::abort();
  }

  const std::string_view sddl(reinterpret_cast<const char*>(data), size);
  for (int kind = 0; kind < 5; ++kind) {
    (void)persistent::verify_task_security(sddl, kFuzzUser, *persistent::security_profile(kind));
  }
  if (auto parsed = sec::sddl_to_security_descriptor(sddl)) {
    check_all(*parsed);
    auto text = sec::security_descriptor_to_sddl(*parsed);
    if (!text) std::abort();
    auto again = sec::sddl_to_security_descriptor(*text);
    if (!again || *again != *parsed) std::abort();
  }
  if (auto sid = sec::string_sid_to_sid(sddl)) {
    if (!sec::sid_to_string(*sid)) std::abort();
  }
  return 0;
}
