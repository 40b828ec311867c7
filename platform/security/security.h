#pragma once
// Security identifiers and self-relative security descriptors as the system
// keeps them: the same bytes (SID, ACL and ACE layouts, offsets and sizes),
// the SDDL text subset the elevated-input arrangement writes and reads, and
// bounds-checked readers. Descriptors read from files and tasks are outside
// input: every reader checks sizes and counts against the bytes it was given
// and fails instead of reading past them.
//
// SDDL subset: "O:" and "G:" with a SID; "D:" with the flags "P", "AI", "AR"
// and entries "(type;flags;rights;object;inherited object;sid)" of types A,
// D, OA and OD; flags OI CI NP IO ID; rights as hex ("0x1200a9") or named
// (GA GR GW GX RC SD WD WO FA FR FW FX KA KR KW KX and the directory
// rights CC DC LC SW RP WP DT LO CR); SIDs as SY BA BU WD AU or "S-1-...".
// "D:NO_ACCESS_CONTROL" is a null DACL.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::security {

using win32::Error;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Win32 codes of the security calls.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidAcl = 1336;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;
inline constexpr std::uint32_t kErrorInvalidSecurityDescr = 1338;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;

// Descriptor control bits.
inline constexpr std::uint16_t kSeDaclPresent = 0x0004;
inline constexpr std::uint16_t kSeDaclAutoInheritReq = 0x0100;
inline constexpr std::uint16_t kSeDaclAutoInherited = 0x0400;
inline constexpr std::uint16_t kSeDaclProtected = 0x1000;
inline constexpr std::uint16_t kSeSelfRelative = 0x8000;

// ACE types and flags.
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;
inline constexpr std::uint8_t kSystemAuditAceType = 2;
inline constexpr std::uint8_t kAccessAllowedObjectAceType = 5;
inline constexpr std::uint8_t kAccessDeniedObjectAceType = 6;
inline constexpr std::uint8_t kAccessAllowedCallbackAceType = 9;
inline constexpr std::uint8_t kAccessDeniedCallbackAceType = 10;
inline constexpr std::uint8_t kAccessAllowedCallbackObjectAceType = 11;
inline constexpr std::uint8_t kAccessDeniedCallbackObjectAceType = 12;

inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
inline constexpr std::uint8_t kNoPropagateInheritAce = 0x04;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;
inline constexpr std::uint8_t kInheritedAce = 0x10;

inline constexpr std::uint32_t kAceObjectTypePresent = 0x1;
inline constexpr std::uint32_t kAceInheritedObjectTypePresent = 0x2;

// Well-known SID strings.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

/// Bytes as lower-case hex, and back (blanks between digit pairs allowed);
/// none for anything else.
std::string to_hex(ByteView bytes);
std::optional<Bytes> from_hex(std::string_view hex);

/// The Win32 code as an error value.
Error win32_error(std::uint32_t code);

// ---- SIDs ----

/// The length of the SID at the start of `bytes` (8 + 4 per sub-authority),
/// or none when the bytes are too short or not a revision-1 SID.
std::optional<std::size_t> sid_length(ByteView bytes);

/// ConvertStringSidToSidW: "S-1-5-32-544" or an SDDL alias (SY BA BU WD AU).
std::expected<Bytes, Error> string_sid_to_sid(std::string_view text);

/// ConvertSidToStringSidW.
std::expected<std::string, Error> sid_to_string(ByteView sid);

/// EqualSid: false for an invalid SID on either side.
bool equal_sid(ByteView a, ByteView b);

// ---- Descriptors ----

/// ConvertStringSecurityDescriptorToSecurityDescriptorW (revision 1): the
/// self-relative descriptor with the owner, group and DACL given.
std::expected<Bytes, Error> sddl_to_security_descriptor(std::string_view sddl);

inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;

/// ConvertSecurityDescriptorToStringSecurityDescriptorW for the parts named
/// in `information`.
std::expected<std::string, Error> security_descriptor_to_sddl(
    ByteView descriptor, std::uint32_t information = kOwnerSecurityInformation |
                                                     kGroupSecurityInformation |
                                                     kDaclSecurityInformation);

/// GetSecurityDescriptorOwner: the owner SID, or none when the descriptor
/// has no owner.
std::expected<std::optional<ByteView>, Error> get_security_descriptor_owner(ByteView descriptor);

/// GetSecurityDescriptorControl.
std::expected<std::uint16_t, Error> get_security_descriptor_control(ByteView descriptor);

struct Dacl {
  bool present = false;
  /// The ACL bytes (header and entries, AclSize long); none for a null DACL.
  std::optional<ByteView> acl;
};

/// GetSecurityDescriptorDacl, checking the ACL header against the bytes.
std::expected<Dacl, Error> get_security_descriptor_dacl(ByteView descriptor);

/// The entry count of an ACL read by get_security_descriptor_dacl.
std::uint16_t ace_count(ByteView acl);

/// GetAce: the bytes of entry `index`, walking the sizes of the entries
/// before it; fails on an index past the count, an entry shorter than its
/// header or one that runs past the ACL.
std::expected<ByteView, Error> get_ace(ByteView acl, std::uint32_t index);

/// The fields of an entry that the checks look at (GetAce's bytes).
struct AceView {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint16_t size = 0;
  std::uint32_t mask = 0;  // 0 when the entry is too short for one
};
AceView read_ace(ByteView ace);

/// The offset of an allow or deny entry's SID: 8 for the plain and callback
/// types, 12 (+16 per object-type flag) for the object types; none for
/// other types or an object entry too short for its flags.
std::optional<std::size_t> ace_sid_offset(ByteView ace);

}  // namespace torvex::platform::security
