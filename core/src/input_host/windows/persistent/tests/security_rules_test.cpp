// The owner, inheritance and allow-entry rules over descriptors written as
// SDDL and as crafted bytes, per kind of object.

#include "core/src/input_host/windows/persistent/security_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace torvex::input_host::persistent {
namespace {

constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kOwnerText = "owner is not Administrators, SYSTEM, or TrustedInstaller";
constexpr const char* kNotProtected = "DACL is not protected against inheritance";
constexpr const char* kUntrusted =
    "DACL grants an untrusted write, delete, or security-control right";
constexpr const char* kAbsent = "DACL is absent or unrestricted";

std::string check(ByteView descriptor, int kind) {
  auto result = verify_protected_security(descriptor, *security_profile(kind));
  return result ? "" : result.error();
}

std::string check_sddl(const std::string& sddl, int kind) {
  auto descriptor = sddl_to_security_descriptor(sddl);
  if (!descriptor) return "conversion: " + descriptor.error();
  return check(*descriptor, kind);
}

TEST(SecurityRules, JudgesEachKindByItsRefusedRights) {
  struct Case {
    std::string sddl;
    std::array<const char*, 5> want;  // per kind 0-4; "" passes
  };
  const std::string ti = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const std::string ti_next = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465";
  const Case cases[] = {
      {"O:BUD:P", {kOwnerText, kOwnerText, kOwnerText, kOwnerText, kOwnerText}},
      {"O:" + ti + "D:P", {"", "", "", "", ""}},
      {"O:" + ti_next + "D:P", {kOwnerText, kOwnerText, kOwnerText, kOwnerText, kOwnerText}},
      {"D:P", {kOwnerText, kOwnerText, kOwnerText, kOwnerText, kOwnerText}},
      {"O:BAD:(A;;0x1200a9;;;BU)", {"", "", kNotProtected, "", kNotProtected}},
      {"O:BAD:P(A;;FW;;;BU)", {kUntrusted, kUntrusted, kUntrusted, "", kUntrusted}},
      {"O:BAD:P(A;IO;FW;;;BU)", {"", "", "", "", ""}},
      {"O:BAD:P(A;OICIIO;GA;;;WD)", {"", "", "", "", ""}},
      {"O:BAD:P(A;;0x2;;;BU)", {"", kUntrusted, kUntrusted, "", kUntrusted}},
      {"O:BAD:P(A;;0x4;;;BU)", {"", kUntrusted, kUntrusted, "", kUntrusted}},
      {"O:BAD:P(A;;GW;;;BU)", {kUntrusted, kUntrusted, kUntrusted, "", kUntrusted}},
      {"O:BAD:P(A;;SD;;;BU)", {kUntrusted, kUntrusted, kUntrusted, kUntrusted, kUntrusted}},
      {"O:BAD:P(D;;FA;;;WD)", {"", "", "", "", ""}},
      {"O:BAD:P(A;;0x1200a9;;;BU)", {"", "", "", "", kUntrusted}},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + ti + ")", {"", "", "", "", ""}},
      {"O:BAD:P(A;;FA;;;" + std::string(kUserSid) + ")",
       {kUntrusted, kUntrusted, kUntrusted, kUntrusted, kUntrusted}},
      {"O:BAD:P", {"", "", "", "", ""}},
      {"O:BA", {kAbsent, kAbsent, kNotProtected, kAbsent, kNotProtected}},
      {"O:BAD:NO_ACCESS_CONTROL", {kAbsent, kAbsent, kNotProtected, kAbsent, kNotProtected}},
      {"O:BAD:PNO_ACCESS_CONTROL", {kAbsent, kAbsent, kAbsent, kAbsent, kAbsent}},
      {"O:BAD:P(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;BU)",
       {kUntrusted, kUntrusted, kUntrusted, kUntrusted, kUntrusted}},
      {"O:BAD:P(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", {"", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    for (int kind = 0; kind < 5; ++kind) {
      EXPECT_EQ(check_sddl(c.sddl, kind), c.want[kind]) << c.sddl << " kind " << kind;
    }
  }
}

// "O:BAD:P" followed by a DACL of the given entries, each given whole.
Bytes descriptor_with_dacl(std::initializer_list<Bytes> aces, std::uint16_t count_override = 0) {
  Bytes d = *sddl_to_security_descriptor("O:BAD:P");
  const auto acl_at = d.size();
  Bytes acl{2, 0, 0, 0, 0, 0, 0, 0};
  std::uint16_t count = 0;
  for (const auto& ace : aces) {
    acl.insert(acl.end(), ace.begin(), ace.end());
    ++count;
  }
  if (count_override) count = count_override;
  acl[2] = static_cast<std::uint8_t>(acl.size());
  acl[3] = static_cast<std::uint8_t>(acl.size() >> 8);
  acl[4] = static_cast<std::uint8_t>(count);
  d.insert(d.end(), acl.begin(), acl.end());
  d[16] = static_cast<std::uint8_t>(acl_at);
  d[17] = static_cast<std::uint8_t>(acl_at >> 8);
  return d;
}

// Users (S-1-5-32-545) with the given type, flags, size and mask.
Bytes users_ace(std::uint8_t type, std::uint16_t size, std::uint32_t mask,
                std::uint32_t object_flags = 0) {
  Bytes ace{type, 0, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
  for (int i = 0; i < 4; ++i) ace.push_back(static_cast<std::uint8_t>(mask >> (8 * i)));
  if (type == 5) {
    for (int i = 0; i < 4; ++i) ace.push_back(static_cast<std::uint8_t>(object_flags >> (8 * i)));
  }
  const Bytes users{1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x21, 0x02, 0, 0};
  ace.insert(ace.end(), users.begin(), users.end());
  ace.resize(size, 0);
  return ace;
}

TEST(SecurityRules, CraftedEntriesNeverReadPastTheirBytes) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::string want;
  };
  const Case cases[] = {
      {"audit entry", descriptor_with_dacl({users_ace(2, 24, 0x1200a9)}),
       "DACL contains an unsupported ACE"},
      {"object entry with both flags in 40 bytes", descriptor_with_dacl({users_ace(5, 40, 0x2, 3)}),
       "DACL contains a malformed allow ACE"},
      {"object entry with both flags, harmless mask",
       descriptor_with_dacl({users_ace(5, 40, 0x1200a9, 3)}), ""},
      {"zero-size entry", descriptor_with_dacl({Bytes{0, 0, 0, 0}}),
       "could not inspect DACL: The access control list (ACL) structure is invalid. (0x80070538)"},
      {"count past the bytes", descriptor_with_dacl({users_ace(0, 24, 0x1200a9)}, 2),
       "could not inspect DACL: The access control list (ACL) structure is invalid. (0x80070538)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.descriptor, 2), c.want) << c.name;
  }

  // An entry whose size runs past the ACL.
  Bytes oversized = descriptor_with_dacl({users_ace(0, 24, 0x1200a9)});
  oversized[oversized.size() - 24 + 2] = 200;
  EXPECT_EQ(check(oversized, 2),
            "could not inspect DACL: The access control list (ACL) structure is invalid. "
            "(0x80070538)");
  Bytes acl_too_long = descriptor_with_dacl({});
  acl_too_long[acl_too_long.size() - 8 + 2] = 0xFF;
  EXPECT_EQ(check(acl_too_long, 2),
            "could not read DACL: The access control list (ACL) structure is invalid. "
            "(0x80070538)");
  Bytes owner_past_end = *sddl_to_security_descriptor("O:BAD:P");
  owner_past_end[4] = 0xF0;
  EXPECT_EQ(check(owner_past_end, 0).rfind("could not read owner: ", 0), 0u);
  EXPECT_EQ(check(Bytes{1, 0}, 0).rfind("could not read owner: ", 0), 0u);
}

TEST(SecurityRules, TaskGrantsOnlyTheTrustedAndItsUser) {
  const std::string base =
      "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + std::string(kUserSid) + ")";
  const std::string outside = "task grants access outside its authorized Windows user";
  struct Case {
    std::string sddl;
    std::string with_user;
  };
  const Case cases[] = {
      {base, ""},
      {base + "(A;;GR;;;WD)", outside},
      {base + "(A;;GR;;;AU)", outside},
      {base + "(A;IO;GR;;;AU)", ""},
      {base + "(D;;GA;;;WD)", ""},
      {"O:BAD:P(A;;GA;;;" + std::string(kUserSid) + ")", kUntrusted},
  };
  for (const auto& c : cases) {
    auto no_user = verify_task_security(c.sddl, std::nullopt, SecurityProfile::ProtectedObject);
    auto with_user = verify_task_security(c.sddl, kUserSid, SecurityProfile::ProtectedObject);
    if (c.with_user != kUntrusted) {
      EXPECT_TRUE(no_user) << c.sddl;
    }
    EXPECT_EQ(with_user ? "" : with_user.error(), c.with_user) << c.sddl;
  }
  EXPECT_EQ(verify_task_security("O:BAD:P(Z;;;;;)", std::nullopt, SecurityProfile::ProtectedObject)
                .error(),
            "Task Scheduler: The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(verify_task_security(base, "S-1-x", SecurityProfile::ProtectedObject).error(),
            "Task Scheduler: The security ID structure is invalid. (0x80070539)");

  // An allow entry too short for its SID is refused by the task walk even
  // when its mask holds no refused right.
  Bytes short_grant = descriptor_with_dacl({users_ace(5, 40, 0x1, 3)});
  EXPECT_EQ(verify_task_descriptor(short_grant, kUserSid, SecurityProfile::ProtectedObject).error(),
            "unsupported task grant");
}

}  // namespace
}  // namespace torvex::input_host::persistent
