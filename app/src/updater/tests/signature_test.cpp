// Package signatures made by the minisign program, and what tampering with
// the package or its signature file does to the check.
#include <gtest/gtest.h>

#include "app/src/updater/signature.h"
#include "app/src/updater/tests/signing_fixture.h"

namespace torvex::updater {
namespace {

using testing::read_text;
using testing::write_text;

// Members are built in the order declared and destroyed in reverse. The scratch folder must
// therefore stay first: the keys and the package path are made inside it, and it is removed last.
class SignatureTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch{"signature"};
  testing::SigningKeys keys{scratch.path() / "keys"};
  testing::SigningKeys other_keys{scratch.path() / "other"};
  std::filesystem::path package = scratch.path() / "package.bin";

  void SetUp() override {
    std::string bytes;
    // The pattern repeats every 251 bytes, so blocks of a power-of-two size differ from one
    // another and a block skipped or read twice would change the hash. For example, i = 36 gives
    // 252 % 251 = 1.
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 % 251);
    write_text(package, bytes);
  }

  // Runs the three steps in order and returns the first error: the key, then the signature file,
  // then the package on disk. A test that expects a later error needs valid input for the earlier
  // steps.
  std::expected<void, std::string> check(const std::string& sig_text, const std::string& key) {
    auto k = parse_public_key(key);
    if (!k) return std::unexpected(k.error());
    auto s = parse_signature(sig_text);
    if (!s) return std::unexpected(s.error());
    return verify_file(package, *s, *k);
  }
};

TEST_F(SignatureTest, PrehashedAndLegacySignaturesVerifyWithTheKeyLineOrFile) {
  for (bool legacy : {false, true}) {
    auto sig = keys.sign(package, legacy);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    // The parsed comment comes without the "trusted comment: " label that stands before it in the
    // file.
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:package");
    auto line = check(sig, keys.public_key());
    EXPECT_TRUE(line) << line.error();
    auto file = check(sig, keys.public_key_file());
    EXPECT_TRUE(file) << file.error();
  }
}

// Flips the first character of the base64 text in `line` of `sig` (0-based)
// to another valid base64 character that changes the decoded bytes.
std::string flip_in_line(std::string sig, int line, std::size_t at) {
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = sig.find('\n', pos) + 1;
  char& c = sig[pos + at];
  // An 'A' turns into 'B' and anything else into 'A', so the character is sure to change.
  c = c == 'A' ? 'B' : 'A';
  return sig;
}

TEST_F(SignatureTest, TamperedPackagesAndSignaturesAreRefused) {
  const std::string good_bytes = read_text(package);
  const std::string sig = keys.sign(package);
  std::string comment_changed = sig;
  // The new text has the same 11 characters in length. The package signature does not cover this
  // comment, so that check still passes and the global signature is what fails.
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  struct Case {
    const char* name;
    std::string package_bytes;
    std::string sig;
    std::string key;
    std::string error;
  };
  std::string flipped = good_bytes;
  flipped[1234] ^= 0x01;
  const Case cases[] = {
      {"flipped byte", flipped, sig, keys.public_key(), "the package signature does not match"},
      {"cut body", good_bytes.substr(0, good_bytes.size() - 1), sig, keys.public_key(),
       "the package signature does not match"},
      {"empty body", "", sig, keys.public_key(), "the package signature does not match"},
      {"other key", good_bytes, sig, other_keys.public_key(),
       "the package was signed with another key"},
      // Byte 2..9 of the signature line's bytes is the key id: base64
      // characters 3 to 13.
      {"key id changed", good_bytes, flip_in_line(sig, 1, 5), keys.public_key(),
       "the package was signed with another key"},
      {"signature changed", good_bytes, flip_in_line(sig, 1, 40), keys.public_key(),
       "the package signature does not match"},
      {"trusted comment changed", good_bytes, comment_changed, keys.public_key(),
       "the signature's trusted comment does not match"},
      {"global signature changed", good_bytes, flip_in_line(sig, 3, 10), keys.public_key(),
       "the signature's trusted comment does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so a case with good bytes does not inherit the damage of the one
    // before.
    write_text(package, c.package_bytes);
    auto result = check(c.sig, c.key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(SignatureTest, MalformedKeysAndSignatureFilesAreRefused) {
  const std::string sig = keys.sign(package);
  const std::string lines = sig.substr(0, sig.find("trusted comment:"));
  struct Case {
    const char* name;
    std::string text;
  };
  // The third case drops the first line but adds "x" at the end, so there are still four lines and
  // the count is not what gets it refused. In the last, changing character 0 alters the first byte
  // of the algorithm mark.
  const Case sig_cases[] = {
      {"empty", ""},
      {"two lines", lines},
      {"no untrusted comment", sig.substr(sig.find('\n') + 1) + "x\n"},
      {"not base64", "untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n"},
      {"unknown algorithm", flip_in_line(sig, 1, 0)},
  };
  for (const auto& c : sig_cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("the package signature is malformed: "))
        << parsed.error();
  }
  // Text that is empty, too short or of another kind gets one and the same message; the last entry
  // is a whole signature file passed as a key.
  for (const std::string& key : {std::string(), std::string("RWQ"), sig}) {
    auto parsed = parse_public_key(key);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "the update public key is not a minisign key");
  }
}

}  // namespace
}  // namespace torvex::updater
