// A folder made without security attributes, as the installer makes the
// protected folder: owner from the creating token, the parent's inheritable
// entries inherited, nothing protected.

#include <gtest/gtest.h>

#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"
#include "platform/fs/win32_files.h"

namespace torvex::input_host {
namespace {

class NewFolder : public bootstrap_testing::BootstrapTest {};

TEST_F(NewFolder, TakesItsOwnerFromTheTokenAndInheritsWhatTheParentPassesOn) {
  const auto parent = program_files_ / "parent";
  std::filesystem::create_directory(parent);
  protect(parent,
          "O:BAD:P(A;OICI;FA;;;SY)(A;CI;GR;;;BU)(A;OI;GX;;;WD)(A;OICINP;FA;;;BA)(A;;FA;;;AU)");
  ASSERT_TRUE(platform::fs::create_directory(parent / "elevated"));
  EXPECT_EQ(bootstrap_testing::stored_sddl(parent / "elevated"),
            "O:BAG:BAD:AI(A;OICIID;FA;;;SY)(A;CIID;GR;;;BU)(A;OIIOID;GX;;;WD)(A;ID;FA;;;BA)");
  platform::sim::elevation::set_elevated(false);
  ASSERT_TRUE(platform::fs::create_directory(parent / "standard"));
  EXPECT_EQ(bootstrap_testing::stored_sddl(parent / "standard"),
            "O:" + user_sid_ + "G:" + user_sid_ +
                "D:AI(A;OICIID;FA;;;SY)(A;CIID;GR;;;BU)(A;OIIOID;GX;;;WD)(A;ID;FA;;;BA)");
  // An existing name is the creation's failure, and changes nothing.
  EXPECT_EQ(platform::fs::create_directory(parent / "standard").error(), 183u);
}

}  // namespace
}  // namespace torvex::input_host
