/*
 * Decides from a security descriptor's bytes whether principals other than Administrators, SYSTEM
 * and TrustedInstaller hold rights the object's profile refuses. verify_protected_security applies
 * the profile to owner, control bits and DACL; the task checks run that same check and can then
 * narrow the entries to one named user. Checking stops at the first breach, and an entry that
 * applies to the object but has an unknown type counts as one.
 */
#include "core/src/input_host/windows/persistent/security_rules.h"

#include <array>

namespace torvex::input_host::persistent {
namespace sec = platform::security;
namespace {

bool is_trusted(ByteView sid) {
  // Converted once, on the first call; C++ makes the initialisation of a local static thread-safe,
  // so concurrent checks can share the table.
  static const std::array<Bytes, 3> kTrusted = [] {
    return std::array<Bytes, 3>{*sec::string_sid_to_sid(sec::kAdministratorsSid),
                                *sec::string_sid_to_sid(sec::kLocalSystemSid),
                                *sec::string_sid_to_sid(sec::kTrustedInstallerSid)};
  }();
  for (const auto& trusted : kTrusted) {
    if (sec::equal_sid(sid, trusted)) return true;
  }
  return false;
}

bool is_allow(std::uint8_t type) {
  return type == sec::kAccessAllowedAceType || type == sec::kAccessAllowedObjectAceType ||
         type == sec::kAccessAllowedCallbackAceType ||
         type == sec::kAccessAllowedCallbackObjectAceType;
}

bool is_deny(std::uint8_t type) {
  return type == sec::kAccessDeniedAceType || type == sec::kAccessDeniedObjectAceType ||
         type == sec::kAccessDeniedCallbackAceType ||
         type == sec::kAccessDeniedCallbackObjectAceType;
}

// The SID of an allow entry, or none when the entry is too short for it.
std::optional<ByteView> allow_sid(ByteView ace) {
  // Object entries can hold GUIDs ahead of the SID, so the start is worked out per entry. An
  // offset equal to the size is refused too, as 8 in an 8-byte entry would leave an empty SID.
  const auto offset = sec::ace_sid_offset(ace);
  if (!offset || *offset >= ace.size()) return std::nullopt;
  return ace.subspan(*offset);
}

}  // namespace

// The masks are tested with a bitwise AND. An entry with mask 0x6 passes on a SystemAncestor, as
// 0x6 & 0x500D0150 is 0, but fails on the protected folder, as 0x6 & 0x500D0156 is 0x6.
std::uint32_t forbidden_rights(SecurityProfile kind) {
  switch (kind) {
    case SecurityProfile::SystemAncestor:
      return 0x500D0150;
    case SecurityProfile::UnprotectedObject:
    case SecurityProfile::ProtectedObject:
      return 0x500D0156;
    case SecurityProfile::TaskRoot:
      return 0x100D0040;
    case SecurityProfile::ExclusiveObject:
      return 0xFFFFFFFF;
  }
  // A value outside the enum gets the strictest answer.
  return 0xFFFFFFFF;
}

bool requires_protected_dacl(SecurityProfile kind) {
  return kind == SecurityProfile::ProtectedObject || kind == SecurityProfile::ExclusiveObject;
}

std::optional<SecurityProfile> security_profile(int value) {
  // The bounds are the first and last enumerators; a kind added at the end needs the upper one
  // raised, or it comes back as none.
  if (value < 0 || value > 4) return std::nullopt;
  return static_cast<SecurityProfile>(value);
}

std::string scheduler_error_text(const platform::win32::Error& error) {
  return "Task Scheduler: " + error.text();
}

std::expected<void, std::string> verify_protected_security(ByteView descriptor,
                                                           SecurityProfile kind) {
  auto owner = sec::get_security_descriptor_owner(descriptor);
  if (!owner) return std::unexpected("could not read owner: " + owner.error().text());
  // An owner can normally rewrite the DACL without being granted that right, so a strict DACL
  // under another owner proves nothing.
  if (!*owner || !is_trusted(**owner)) {
    return std::unexpected("owner is not Administrators, SYSTEM, or TrustedInstaller");
  }
  auto control = sec::get_security_descriptor_control(descriptor);
  if (!control) return std::unexpected("could not read DACL control: " + control.error().text());
  if (requires_protected_dacl(kind) && !(*control & sec::kSeDaclProtected)) {
    return std::unexpected("DACL is not protected against inheritance");
  }
  auto dacl = sec::get_security_descriptor_dacl(descriptor);
  if (!dacl) return std::unexpected("could not read DACL: " + dacl.error().text());
  // On Windows a null DACL grants everyone full access, whereas one that is present with no
  // entries grants nothing and passes the loop below.
  if (!dacl->present || !dacl->acl) return std::unexpected("DACL is absent or unrestricted");
  const std::uint32_t refused = forbidden_rights(kind);
  for (std::uint32_t i = 0; i < sec::ace_count(*dacl->acl); ++i) {
    auto ace = sec::get_ace(*dacl->acl, i);
    if (!ace) return std::unexpected("could not inspect DACL: " + ace.error().text());
    const auto view = sec::read_ace(*ace);
    // Inherit-only entries act on children, not on this object, and deny entries can only take
    // rights away, so neither can break the rule.
    if (view.flags & sec::kInheritOnlyAce) continue;
    if (is_deny(view.type)) continue;
    if (!is_allow(view.type)) return std::unexpected("DACL contains an unsupported ACE");
    // Runs after the type test, so an unsupported entry fails even with a zero mask, while an
    // allow entry with no refused bit passes without its SID being read.
    if ((view.mask & refused) == 0) continue;
    const auto sid = allow_sid(*ace);
    if (!sid) return std::unexpected("DACL contains a malformed allow ACE");
    if (!is_trusted(*sid)) {
      return std::unexpected("DACL grants an untrusted write, delete, or security-control right");
    }
  }
  return {};
}

std::expected<Bytes, std::string> sddl_to_security_descriptor(std::string_view sddl) {
  auto descriptor = sec::sddl_to_security_descriptor(sddl);
  if (!descriptor) return std::unexpected(scheduler_error_text(descriptor.error()));
  return std::move(*descriptor);
}

std::expected<Bytes, std::string> string_sid_to_sid(std::string_view sid) {
  auto bytes = sec::string_sid_to_sid(sid);
  if (!bytes) return std::unexpected(scheduler_error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> verify_task_descriptor(ByteView descriptor,
                                                        std::optional<std::string_view> user_sid,
                                                        SecurityProfile kind) {
  // This check does not know the user, so the user's own entry gets no exemption from the
  // profile's refused rights. The loop below then looks at allow entries whatever their mask, so
  // even a read grant to another ordinary principal is an error.
  if (auto ok = verify_protected_security(descriptor, kind); !ok) return ok;
  if (!user_sid) return {};
  auto user = string_sid_to_sid(*user_sid);
  if (!user) return std::unexpected(user.error());
  auto dacl = sec::get_security_descriptor_dacl(descriptor);
  if (!dacl) return std::unexpected(scheduler_error_text(dacl.error()));
  if (!dacl->acl) return std::unexpected("DACL is absent or unrestricted");
  for (std::uint32_t i = 0; i < sec::ace_count(*dacl->acl); ++i) {
    auto ace = sec::get_ace(*dacl->acl, i);
    if (!ace) return std::unexpected(scheduler_error_text(ace.error()));
    const auto view = sec::read_ace(*ace);
    if (view.flags & sec::kInheritOnlyAce) continue;
    if (is_deny(view.type)) continue;
    if (!is_allow(view.type)) return std::unexpected("unsupported task grant");
    const auto sid = allow_sid(*ace);
    if (!sid) return std::unexpected("unsupported task grant");
    if (!is_trusted(*sid) && !sec::equal_sid(*sid, *user)) {
      return std::unexpected("task grants access outside its authorized Windows user");
    }
  }
  return {};
}

std::expected<void, std::string> verify_task_security(std::string_view sddl,
                                                      std::optional<std::string_view> user_sid,
                                                      SecurityProfile kind) {
  auto descriptor = sddl_to_security_descriptor(sddl);
  if (!descriptor) return std::unexpected(descriptor.error());
  return verify_task_descriptor(*descriptor, user_sid, kind);
}

}  // namespace torvex::input_host::persistent
