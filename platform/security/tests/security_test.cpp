// Descriptor bytes against hand-written ones, SDDL both ways and SID text.

#include "platform/security/security.h"

#include <gtest/gtest.h>

#include <string>

namespace torvex::platform::security {
namespace {

TEST(SecurityDescriptor, FolderDaclMatchesItsBytesAndConvertsBack) {
  const std::string sddl = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";
  auto d = sddl_to_security_descriptor(sddl);
  ASSERT_TRUE(d);
  auto dacl = get_security_descriptor_dacl(*d);
  ASSERT_TRUE(dacl && dacl->present && dacl->acl);
  // The ACL size is the 8-byte header plus its entries: 8 + 20 + 24 + 24 = 76, stored low byte
  // first as 4c 00. The SYSTEM entry is shorter because its SID has one subauthority, the BUILTIN
  // ones two. GR and GX combine to 0xa0000000, so only the last mask byte is set.
  const Bytes want = *from_hex(
      "02 00 4c 00 03 00 00 00"                                      // revision 2, 76 bytes, 3
      "00 00 14 00 ff 01 1f 00 01 01 00 00 00 00 00 05 12 00 00 00"  // allow FA SYSTEM
      "00 00 18 00 ff 01 1f 00 01 02 00 00 00 00 00 05 20 00 00 00 20 02 00 00"  // FA BA
      "00 00 18 00 00 00 00 a0 01 02 00 00 00 00 00 05 20 00 00 00 21 02 00 00"  // GRGX BU
  );
  EXPECT_EQ(Bytes(dacl->acl->begin(), dacl->acl->end()), want);
  EXPECT_EQ(*get_security_descriptor_control(*d),
            kSeSelfRelative | kSeDaclPresent | kSeDaclProtected);
  auto owner = get_security_descriptor_owner(*d);
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ(*sid_to_string(**owner), "S-1-5-32-544");
  // Equal text also proves that the entries kept their order, which matters because access checks
  // walk an ACL from the front.
  EXPECT_EQ(*security_descriptor_to_sddl(*d), sddl);
}

TEST(SecurityDescriptor, SddlRoundTrips) {
  // Each text is already in the form the writer produces, so the comparison can be exact. The set
  // covers absent parts, an empty DACL, a null DACL, inheritance flags and an object entry with
  // both GUIDs.
  const char* texts[] = {
      "O:SYD:PAI(A;OICI;0x1200a9;;;BU)(D;ID;SD;;;WD)",
      "O:S-1-5-21-1-2-3-1001G:AUD:NO_ACCESS_CONTROL",
      "D:(A;OICINPIO;GAWO;;;S-1-5-21-7-1001)",
      "O:BAD:P(OA;;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;4828cc14-1437-45bc-9b07-ad6f015e5f28;"
      "AU)",
      "D:P(A;;GA;;;SY)(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)",
      "O:BA",
      "D:P",
      "D:PAINO_ACCESS_CONTROL",
  };
  for (const char* text : texts) {
    auto d = sddl_to_security_descriptor(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*security_descriptor_to_sddl(*d), text);
  }
  // Masks without a name of their own are written in hex; FW and FR names
  // are kept when the mask is exactly theirs.
  EXPECT_EQ(*security_descriptor_to_sddl(*sddl_to_security_descriptor("D:(A;;0x1200A9;;;BU)")),
            "D:(A;;0x1200a9;;;BU)");
  // FW is 0x120116 and FR is 0x120089; together they give 0x12019f, which is no single name, so
  // hex comes back.
  EXPECT_EQ(*security_descriptor_to_sddl(*sddl_to_security_descriptor("D:(A;;FWFR;;;BU)")),
            "D:(A;;0x12019f;;;BU)");
}

TEST(SecurityDescriptor, RefusesTextOutsideTheSubset) {
  // Each text breaks one rule, such as a repeated owner, an unclosed entry, five fields instead of
  // six, or a subauthority beyond 32 bits.
  const char* bad[] = {
      "X:BA",
      "O:",
      "O:XX",
      "O:BAO:BA",
      "D:Q",
      "D:(A;;FA;;;BU",
      "D:(Z;;FA;;;BU)",
      "D:(A;QQ;FA;;;BU)",
      "D:(A;;QQ;;;BU)",
      "D:(A;;FA;;BU)",
      "D:(A;;FA;x;;BU)",
      "D:(OA;;FA;not-a-guid;;BU)",
      "S:(AU;;FA;;;BU)",
      "O:S-1-5-99999999999",
  };
  for (const char* text : bad) EXPECT_FALSE(sddl_to_security_descriptor(text)) << text;
}

TEST(SecurityDescriptor, SidTextBothWays) {
  // The second authority needs more than 32 bits, which SID text writes in hex; 4294967295 is the
  // largest subauthority.
  for (const char* text : {"S-1-5-18", "S-1-0x010203040506-7", "S-1-5-21-4294967295-1-2-3"}) {
    auto sid = string_sid_to_sid(text);
    ASSERT_TRUE(sid) << text;
    EXPECT_EQ(*sid_to_string(*sid), text);
  }
  EXPECT_EQ(*sid_to_string(*string_sid_to_sid("BU")), "S-1-5-32-545");
  EXPECT_TRUE(equal_sid(*string_sid_to_sid("WD"), *string_sid_to_sid("S-1-1-0")));
  // A SID with one subauthority takes 12 bytes, so this three-byte value is cut short and must
  // compare unequal.
  EXPECT_FALSE(equal_sid(*string_sid_to_sid("WD"), Bytes{1, 1, 0}));
  // The last two go one past a limit: 4294967296 overflows 32 bits, and 16 subauthorities exceed
  // the 15 allowed.
  for (const char* text : {"S-1", "S-2-5", "S-1-5-", "S-1-5-x", "S-1-5-4294967296",
                           "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(string_sid_to_sid(text)) << text;
  }
  // The count byte says two subauthorities, which needs 8 + 2 * 4 = 16 bytes, but only 12 are
  // given.
  EXPECT_FALSE(sid_to_string(Bytes{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0}));
}

}  // namespace
}  // namespace torvex::platform::security
