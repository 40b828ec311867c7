// The protected installation checks over a simulated machine: real files,
// links and descriptors kept in the machine state.

#include "core/src/input_host/windows/persistent/installation.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "platform/security/named_security.h"
#include "tests/support/run_command.h"

namespace torvex::input_host::persistent {
namespace {

using testing::kProtectedSddl;

class Installation : public testing::MachineTest {
 protected:
  std::string installation_error() {
    auto result = verify_protected_installation();
    return result ? "" : result.error();
  }
};

TEST_F(Installation, SoundInstallationPassesAndEachFaultNamesItsPath) {
  install();
  EXPECT_EQ(installation_error(), "");
  EXPECT_TRUE(verify_protected_maintenance_program());
  EXPECT_EQ(*protected_collector_path(), collector_);

  const std::string pf = program_files_.string();
  const std::string folder = folder_.string();
  const std::string untrusted = "DACL grants an untrusted write, delete, or security-control right";

  // The collector granting Users write access.
  protect(collector_, "O:BAD:P(A;;FA;;;SY)(A;;FW;;;BU)");
  EXPECT_EQ(installation_error(), "protected path " + collector_.string() + ": " + untrusted);
  protect(collector_, kProtectedSddl);

  // A folder in place of the collector.
  std::filesystem::remove(collector_);
  std::filesystem::create_directory(collector_);
  EXPECT_EQ(installation_error(),
            "protected path " + collector_.string() + " has the wrong file type");

  // The root may let Users add folders; the protected folder may not
  // inherit, even with the same harmless entries.
  const char* loose = "O:BAD:(A;;FA;;;SY)(A;;0x6;;;BU)";
  protect("/", loose);
  std::filesystem::remove(collector_);
  std::ofstream(collector_) << "x";
  protect(collector_, kProtectedSddl);
  EXPECT_EQ(installation_error(), "");
  protect(folder_, loose);
  EXPECT_EQ(installation_error(),
            "protected path " + folder + ": DACL is not protected against inheritance");
  // Before it is re-secured the folder may lack protection, not grant
  // FILE_WRITE_DATA.
  protect(folder_, "O:BAD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)");
  EXPECT_TRUE(verify_existing_directory());
  protect(folder_, "O:BAD:(A;;FA;;;SY)(A;;0x2;;;BU)");
  EXPECT_EQ(verify_existing_directory().error(), "protected path " + folder + ": " + untrusted);
  protect(folder_, kProtectedSddl);

  platform::sim::security::fail_get_named(5);
  EXPECT_EQ(installation_error(), "could not read security descriptor for " + pf + ": Win32 5");
  platform::sim::security::fail_get_named(std::nullopt);

  platform::sim::known_folders::fail_program_files(platform::win32::kEAccessDenied);
  EXPECT_EQ(installation_error(),
            "could not resolve Program Files: Access is denied. (0x80070005)");
}

TEST_F(Installation, LinksAndMissingFoldersAreRefused) {
  EXPECT_EQ(installation_error(), "could not inspect protected path " + program_files_.string());
  std::filesystem::create_directories(program_files_);
  EXPECT_EQ(installation_error(), "could not inspect protected path " + folder_.string());

  // A sound installation reached through a link is still a link.
  const auto real = state_ / "elsewhere";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, folder_);
  for (const auto& file : {collector_, maintenance_}) std::ofstream(file) << "x";
  for (const auto& path : {folder_, collector_, maintenance_}) protect(path, kProtectedSddl);
  EXPECT_EQ(installation_error(), "refusing reparse-point installation path " + folder_.string());

  // A linked Program Files fails the chain the same way.
  std::filesystem::remove(folder_);
  std::filesystem::remove_all(program_files_);
  std::filesystem::create_directory_symlink(real, program_files_);
  EXPECT_EQ(installation_error(),
            "refusing reparse-point installation path " + program_files_.string());
}

TEST_F(Installation, DescriptorsFollowTheirFileNotItsName) {
  install();
  // Every program, and jq, read the same machine.
  const auto jq =
      test_support::run_command("jq -r '.descriptors[-1].sddl' " +
                                test_support::shell_quote((state_ / "machine.json").string()));
  EXPECT_EQ(jq.output, std::string(kProtectedSddl) + "\n");
  // A replaced collector is a new file: it reads as a system file, which is
  // not protected, even though the name is the same.
  const auto moved = folder_ / "moved.exe";
  std::filesystem::rename(collector_, moved);
  std::ofstream(collector_) << "planted";
  EXPECT_EQ(installation_error(), "protected path " + collector_.string() +
                                      ": DACL is not protected against inheritance");
  // Moved back, the original keeps its descriptor.
  std::filesystem::rename(moved, collector_);
  EXPECT_EQ(installation_error(), "");
  EXPECT_EQ(*platform::security::security_descriptor_to_sddl(
                *platform::security::get_named_security_info(collector_)),
            "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)");
  // Deleted and made again, most likely on the same inode: still new.
  std::filesystem::remove(maintenance_);
  std::ofstream(maintenance_) << "planted";
  EXPECT_EQ(installation_error(), "protected path " + maintenance_.string() +
                                      ": DACL is not protected against inheritance");
}

}  // namespace
}  // namespace torvex::input_host::persistent
