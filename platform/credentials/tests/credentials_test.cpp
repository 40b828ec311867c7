// The credential store: the UTF-16LE blob, the in-memory simulation, and the
// Secret Service back-end against a private keyring.

#include "platform/credentials/credentials.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "platform/credentials/sim.h"
#include "platform/sim/sim.h"
#include "tests/support/private_keyring.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::credentials {
namespace {

constexpr std::string_view kStoreTarget = "refresh_token.app.torvexd.desktop";

TEST(CredentialBlob, Utf16LittleEndianBothWays) {
  struct Case {
    std::string text;
    std::string blob;
  };
  // Blobs contain zero bytes, so they need an explicit length; a plain literal would end at the
  // first one. In the second case \000 is one octal escape, followed by the digit 1.
  const std::vector<Case> cases = {
      {"", ""},
      {"rt_1", std::string("r\0t\0_\0001\0", 8)},
      {"\xc3\xa9", std::string("\xe9\0", 2)},
      {"\xf0\x9f\x8e\xae", std::string("\x3c\xd8\xae\xdf", 4)},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf16le(c.text), c.blob);
    EXPECT_EQ(from_utf16le(c.blob), c.text);
  }
  // FF can't start a sequence; ED A0 80 is well formed in its bits but decodes to the surrogate
  // D800.
  for (std::string bad : {std::string("\xff"), std::string("\xed\xa0\x80")}) {
    EXPECT_FALSE(to_utf16le(bad));
  }
  // In turn: an odd length, a low surrogate with nothing before it, and a high surrogate at the
  // end of the blob.
  for (std::string bad :
       {std::string("a"), std::string("\x00\xdc", 2), std::string("\x3c\xd8", 2)}) {
    EXPECT_FALSE(from_utf16le(bad));
  }
}

TEST(CredentialSimulation, StepsAndFaults) {
  sim::ScopedReset reset{sim::credentials::reset};
  sim::credentials::use_memory();
  auto entry = open(kStoreTarget, "refresh_token");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->read().error().kind, ErrorKind::NoEntry);
  // Removing from the still empty store succeeds, whereas reading from it gave NoEntry.
  EXPECT_TRUE(entry->remove());
  ASSERT_TRUE(entry->write("rt_1"));
  EXPECT_EQ(entry->read(), "rt_1");
  EXPECT_EQ(sim::credentials::stored(kStoreTarget, "refresh_token"), "rt_1");

  // The scripted failure wins although rt_1 is still stored, because reach answers before the map
  // is searched.
  sim::credentials::fail_at(sim::credentials::Point::Read, "locked");
  auto failed = entry->read();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Failure);
  EXPECT_EQ(failed.error().description, "locked");
  sim::credentials::fail_at(sim::credentials::Point::Open, "no bus");
  EXPECT_EQ(open(kStoreTarget, "refresh_token").error(), "no bus");
  // The successful open and the failed one both count, since the counter rises before the failure
  // is answered.
  EXPECT_EQ(sim::credentials::calls(sim::credentials::Point::Open), 2);
}

TEST(SecretService, ReadsWritesAndFindsItemsOtherToolsStored) {
  test_support::ScopedTempHome home("torvex-keyring", false);
  test_support::PrivateKeyring keyring(std::getenv("HOME"));
  ASSERT_TRUE(keyring.ready()) << keyring.error();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);

  auto entry = open(kStoreTarget, "refresh_token");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->read().error().kind, ErrorKind::NoEntry);
  EXPECT_TRUE(entry->remove());

  // This item does not come from Entry::write. It is found because the lookup goes by the two
  // attributes and not by the schema name.
  ASSERT_EQ(keyring.seed("rt_from_secret_tool", kStoreTarget).exit_code, 0);
  EXPECT_EQ(entry->read(), "rt_from_secret_tool");

  // The two-byte character makes the conversion visible in both directions. The write first clears
  // the seeded item, then stores its own.
  ASSERT_TRUE(entry->write("rt_\xc3\xa9_2"));
  EXPECT_EQ(entry->read(), "rt_\xc3\xa9_2");
  // One item, replaced in place, the secret in UTF-16LE.
  auto found = keyring.search(kStoreTarget);
  // Equal first and last positions mean that the word occurs no more than once, so no second item
  // is listed.
  EXPECT_EQ(found.find("label"), found.rfind("label")) << found;
  auto looked = keyring.run(
      "secret-tool lookup target refresh_token.app.torvexd.desktop user refresh_token | "
      "iconv -f UTF-16LE -t UTF-8");
  // Decoding the raw item outside the code under test shows that the stored bytes really are
  // UTF-16LE.
  EXPECT_EQ(looked.output, "rt_\xc3\xa9_2");

  ASSERT_TRUE(entry->remove());
  EXPECT_EQ(entry->read().error().kind, ErrorKind::NoEntry);
  EXPECT_EQ(keyring.search(kStoreTarget), "");
  // No file of the home holds the token in the clear.
  for (const auto& f : std::filesystem::recursive_directory_iterator(std::getenv("HOME"))) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("rt_from_secret_tool"), std::string::npos) << f.path();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace torvex::platform::credentials
