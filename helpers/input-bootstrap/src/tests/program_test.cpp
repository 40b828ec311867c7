// The built bootstrap started as the desktop's prompt starts it (elevated
// by its environment): what an install leaves in the protected folder and
// the security store, and the unsafe folders and failed writes it refuses.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/src/input_host/windows/persistent/installation.h"
#include "helpers/input-bootstrap/src/bootstrap.h"
#include "helpers/input-bootstrap/src/tests/bootstrap_fixture.h"
#include "platform/fs/win32_files.h"
#include "tests/support/run_command.h"

namespace torvex::input_host {
namespace {

namespace fs = std::filesystem;
using bootstrap_testing::file_bytes;
using bootstrap_testing::stored_sddl;
using test_support::shell_quote;

// Starts the built program through a shell and inspects the folder it leaves behind. Unlike
// run_bootstrap in-process, this also covers the exit code, the printed message and the images
// embedded in the program.
class BootstrapProgram : public bootstrap_testing::BootstrapTest {
 protected:
  // The prefix runs in the same shell before exec, so a limit set there carries over to the
  // program. The arguments are not quoted, so "--install x" arrives as two.
  test_support::CommandResult bootstrap(const std::string& arguments,
                                        const std::string& prefix = "") {
    return test_support::run_command(prefix + "TORVEX_SIM_ELEVATED=1 exec " +
                                     shell_quote(bootstrap_testing::bootstrap_program()) + " " +
                                     arguments);
  }
  std::size_t temporaries() {
    std::size_t count = 0;
    // Iterating a missing directory would throw, and a missing folder holds no temporaries.
    if (!fs::exists(folder_)) return 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().ends_with(".new")) ++count;
    }
    return count;
  }
  // Returns 0 when the path cannot be read. Comparing the number before and after an install tells
  // a replaced file from one rewritten in place.
  ino_t inode(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(BootstrapProgram, InstallWritesTheBuildsProgramsProtectedAndRewritesThemWhole) {
  auto run = bootstrap("--install");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "");
  const auto collector = file_bytes(collector_);
  EXPECT_EQ(collector, file_bytes(bootstrap_testing::shipped_collector()));
  EXPECT_EQ(file_bytes(maintenance_), file_bytes(bootstrap_testing::built_maintenance()));
  EXPECT_FALSE(collector.empty());
  // The folder's entries carry OICI, so files and subfolders made in it inherit them. The files
  // below have their own protected entries without those flags.
  EXPECT_EQ(stored_sddl(folder_),
            "O:BAG:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)");
  for (const auto& file : {collector_, maintenance_}) {
    EXPECT_EQ(stored_sddl(file), "O:BAG:BAD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_TRUE(persistent::verify_protected_installation());
  EXPECT_EQ(bootstrap("--check-uninstall").exit_code, 0);

  // The second install must put new files under the old names. Writing into the existing ones
  // would keep their inode numbers and could leave a half-written program after a failure.
  const auto before = std::pair{inode(collector_), inode(maintenance_)};
  run = bootstrap("--install");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(inode(collector_), before.first);
  EXPECT_NE(inode(maintenance_), before.second);
  EXPECT_EQ(file_bytes(collector_), collector);
  EXPECT_TRUE(persistent::verify_protected_installation());
  EXPECT_EQ(temporaries(), 0u);

  run = bootstrap("--install x");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "torvex-input-bootstrap: " + std::string(kBootstrapUsage) + "\n");
}

TEST_F(BootstrapProgram, RefusesUnsafeFoldersAndLeavesNoTemporaryFile) {
  // A folder a standard user made first: its owner is that user.
  platform::sim::elevation::set_elevated(false);
  // Created while unelevated, so the folder's owner is the user. That owner could change the
  // permissions later, which is why the install refuses the folder instead of adopting it.
  ASSERT_TRUE(platform::fs::create_directory(folder_));
  platform::sim::elevation::set_elevated(true);
  auto run = bootstrap("--install");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "torvex-input-bootstrap: protected path " + folder_.string() +
                            ": owner is not Administrators, SYSTEM, or TrustedInstaller\n");
  EXPECT_TRUE(fs::is_empty(folder_));
  fs::remove(folder_);

  // The folder a link to a folder an administrator made.
  const auto elsewhere = program_files_ / "elsewhere";
  // Made while elevated, so its owner would be accepted and the link itself is the reason for the
  // refusal.
  ASSERT_TRUE(platform::fs::create_directory(elsewhere));
  fs::create_directory_symlink(elsewhere, folder_);
  run = bootstrap("--install");
  EXPECT_EQ(run.output, "torvex-input-bootstrap: refusing reparse-point installation path " +
                            folder_.string() + "\n");
  // Nothing may be written through the link. The removal that follows deletes the link and not its
  // target.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(folder_);

  // A write the file size limit cuts short.
  run = bootstrap("--install", "ulimit -f 64; ");
  EXPECT_EQ(run.exit_code, 1);
  // The temporary file sits beside its target, so the final rename stays within one folder. The
  // part of its name before ".new" varies, so the message is matched by its start and end.
  EXPECT_TRUE(run.output.starts_with("torvex-input-bootstrap: could not write replacement " +
                                     (folder_ / ".torvex-input-host.exe.").string()))
      << run.output;
  EXPECT_TRUE(
      run.output.ends_with(".new: The file size exceeds the limit allowed and cannot be "
                           "saved. (os error 223)\n"))
      << run.output;
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_FALSE(fs::exists(collector_));
}

TEST_F(BootstrapProgram, AFailedMaintenanceReplaceKeepsTheNewCollector) {
  // Something the rename cannot replace stands at the maintenance path.
  ASSERT_TRUE(persistent::ensure_protected_directory());
  // A directory that is not empty cannot be replaced by renaming a file over it, so the second of
  // the two replacements fails.
  fs::create_directories(maintenance_ / "inside");
  auto result = persistent::install_protected_helpers(images(), clock_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().starts_with("could not atomically replace " + maintenance_.string() + ": "))
      << result.error();
  // The collector is replaced first and is not rolled back when the maintenance program fails, so
  // a failed install can leave a new collector behind.
  EXPECT_EQ(file_bytes(collector_), std::string(collector_image_.begin(), collector_image_.end()));
  EXPECT_EQ(temporaries(), 0u);

  // A scripted failure of the flush is a write failure, also cleaned up.
  fs::remove_all(maintenance_);
  // Makes the flush fail with Win32 error 112, which must come back in the message. The last
  // install succeeds without any reset, so the scripted failure is used up by then.
  platform::sim::calls::fail("FlushFileBuffers", platform::win32::hresult_from_win32(112), 1);
  result = persistent::install_protected_helpers(images(), clock_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("could not write replacement ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(": There is not enough space on the disk. (os error 112)"))
      << result.error();
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_TRUE(persistent::install_protected_helpers(images(), clock_));
}

}  // namespace
}  // namespace torvex::input_host
