#pragma once
// The rules that decide from an object's security descriptor whether an
// ordinary user could have changed it: trusted owner, protected DACL where
// the kind needs one, and no untrusted allow entry with a refused right.
// Shared unchanged by the desktop and the three helper programs. Pure and
// stateless; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/security/security.h"
#include "platform/win32/error.h"

namespace torvex::input_host::persistent {

using Bytes = platform::security::Bytes;
using ByteView = platform::security::ByteView;

/// What may be granted to untrusted principals on an object, by its kind.
enum class SecurityProfile : std::uint8_t {
  SystemAncestor = 0,     // Program Files and every folder above it
  UnprotectedObject = 1,  // the protected folder before it is re-secured
  ProtectedObject = 2,    // protected folder, installed files, task folder, tasks
  TaskRoot = 3,           // the root task folder
  ExclusiveObject = 4,    // the machine-wide maintenance mutex
};

/// Rights an untrusted allow entry must not hold under `kind`.
std::uint32_t forbidden_rights(SecurityProfile kind);
/// Whether `kind` needs a DACL protected against inheritance.
bool requires_protected_dacl(SecurityProfile kind);
/// 0-4 as a kind.
std::optional<SecurityProfile> security_profile(int value);

/// "Task Scheduler: " + the Windows error's display text.
std::string scheduler_error_text(const platform::win32::Error& error);

/// Owner, control bits and DACL entries of a self-relative descriptor,
/// checked for `kind`; the error is one of the check texts, without a path.
std::expected<void, std::string> verify_protected_security(ByteView descriptor,
                                                           SecurityProfile kind);

/// The check for Task Scheduler folders and tasks, whose security comes as
/// SDDL text. With a user SID every allow entry must name a trusted
/// principal or that user.
std::expected<void, std::string> verify_task_security(std::string_view sddl,
                                                      std::optional<std::string_view> user_sid,
                                                      SecurityProfile kind);

/// verify_task_security over descriptor bytes already converted.
std::expected<void, std::string> verify_task_descriptor(ByteView descriptor,
                                                        std::optional<std::string_view> user_sid,
                                                        SecurityProfile kind);

/// The conversions, failing with scheduler_error_text.
std::expected<Bytes, std::string> sddl_to_security_descriptor(std::string_view sddl);
std::expected<Bytes, std::string> string_sid_to_sid(std::string_view sid);

}  // namespace torvex::input_host::persistent
