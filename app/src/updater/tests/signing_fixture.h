/*
 * Runs the minisign command to make key pairs and signatures, so tests check the updater's parser
 * and verifier against the real tool's output. A ScratchDir supplies the folder, SigningKeys
 * writes its key files below it, and sign() leaves the signature beside the signed file and
 * returns its text. The scratch folder has to outlive the keys, which read their files again on
 * each call.
 */
#pragma once
// A minisign key pair made for one test in its own folder, and packages
// signed by the real minisign program with it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/run_command.h"

namespace torvex::updater::testing {

// A file that cannot be opened reads as an empty string, without an error.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class SigningKeys {
 public:
  // The -W option makes a secret key without a password, so that later signing does not stop at a
  // prompt. The check is an EXPECT because a fatal assertion cannot be used in a constructor.
  explicit SigningKeys(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    auto made = test_support::run_command(
        "minisign -G -W -p " + test_support::shell_quote((dir_ / "key.pub").string()) + " -s " +
        test_support::shell_quote((dir_ / "key.sec").string()));
    EXPECT_EQ(made.exit_code, 0) << made.output;
  }
  /// The public key's base64 line.
  std::string public_key() const {
    auto text = read_text(dir_ / "key.pub");
    auto nl = text.find('\n');
    // Skips the comment line, leaving the key line whose trailing newlines are then trimmed.
    auto line = text.substr(nl + 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  std::string public_key_file() const { return read_text(dir_ / "key.pub"); }
  /// The signature file's text for `file` (prehashed unless `legacy`).
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted = "timestamp:1 file:package") const {
    // Signing the same file again writes to the same path, so callers keep the returned text and
    // not the file.
    auto sig = file.string() + ".minisig";
    auto done = test_support::run_command(
        "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
        test_support::shell_quote((dir_ / "key.sec").string()) + " -x " +
        test_support::shell_quote(sig) + " -t " + test_support::shell_quote(trusted) + " -m " +
        test_support::shell_quote(file.string()));
    EXPECT_EQ(done.exit_code, 0) << done.output;
    return read_text(sig);
  }

 private:
  std::filesystem::path dir_;
};

/// A fresh folder under the temporary directory, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, and the counter separates objects
    // within one, as in torvex-updater-4242-1.
    path_ = std::filesystem::temp_directory_path() /
            ("torvex-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // An earlier process with the same id may have ended without removing its folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace torvex::updater::testing
