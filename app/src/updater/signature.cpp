/*
 * Checks a file against a minisign signature with libsodium. The two parsers turn minisign's text
 * into fixed-size byte arrays, and verify_file takes both results: it compares the key ids, reads
 * the file in pieces, verifies the signature over the file's hash or its whole content, and last
 * verifies the trusted comment. Each of the three makes sure libsodium has started before using
 * it, and any failed step ends the work with an error text.
 */
#include "app/src/updater/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace torvex::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadPiece = 1 << 20;

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads calling. It returns 0 on the first
  // start and 1 when already started, so only a negative value is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Base64 that decodes to exactly `size` bytes.
std::expected<std::vector<unsigned char>, std::string> decode(std::string_view text,
                                                              std::size_t size) {
  // Three spare bytes leave room for one more base64 group; the exact length is enforced below.
  std::vector<unsigned char> out(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are skipped, so a blank inside the text fails, and `end` must reach the end of
  // the text so that nothing may follow the base64.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return std::unexpected(std::string("bad base64"));
  }
  out.resize(size);
  return out;
}

// Blank lines are kept so that positions still count, but a final newline adds no line: "a\nb\n"
// gives two. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Owns one descriptor and closes it once, which is why copying is deleted. A failed open leaves
// fd() negative, and the caller must check that before reading.
class File {
 public:
  explicit File(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Calls `take` with each piece until the end; false on a read error.
  template <typename Take>
  bool read_all(std::vector<unsigned char>& buffer, Take take) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      // A signal can interrupt the read before any data arrives; that is a retry, not an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      // A read may return less than the buffer holds, so only the first n bytes are passed on.
      take(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  std::string_view line;
  // The last line that is neither blank nor an untrusted comment wins, so a bare base64 key works
  // as well as a two-line key file. If there is none, decode fails on the length.
  for (auto l : lines_of(text)) {
    l = trim_blanks(l);
    if (!l.empty() && !l.starts_with("untrusted comment:")) line = l;
  }
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 key, which
  // therefore starts at offset 10.
  auto bytes = decode(line, 2 + 8 + 32);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the update public key is not a minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<PackageSignature, std::string> parse_signature(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("the package signature is malformed: {}", why));
  };
  auto lines = lines_of(text);
  // The lines are read by position; anything after the fourth is ignored.
  if (lines.size() < 4) return malformed("it needs four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed("no untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return malformed("no trusted comment");
  // 74 bytes: the 2-byte tag, the 8-byte key id and the 64-byte signature.
  auto sig = decode(trim_blanks(lines[1]), 2 + 8 + 64);
  if (!sig) return malformed("the signature line");
  auto global = decode(trim_blanks(lines[3]), 64);
  if (!global) return malformed("the global signature line");
  PackageSignature out;
  const unsigned char* s = sig->data();
  // "ED" marks a signature over the file's BLAKE2b hash, "Ed" one over the file's bytes
  // themselves. The choice decides how verify_file builds its message.
  if (s[0] == 'E' && s[1] == 'D') {
    out.prehashed = true;
  } else if (!(s[0] == 'E' && s[1] == 'd')) {
    return malformed("unknown signature algorithm");
  }
  std::memcpy(out.key_id.data(), s + 2, out.key_id.size());
  std::memcpy(out.signature.data(), s + 10, out.signature.size());
  // Not trimmed, unlike the base64 lines: the comment is signed byte for byte, so removing a
  // trailing blank would break its check.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), out.global_signature.size());
  return out;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path,
                                             const PackageSignature& signature,
                                             const PublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not start"));
  // The id only tells which key was used and gives a clearer error early; the proof is the
  // signature check below.
  if (signature.key_id != key.key_id) {
    return std::unexpected(std::string("the package was signed with another key"));
  }
  File file(path);
  if (file.fd() < 0) {
    return std::unexpected(fmt::format("the package could not be read: {}", std::strerror(errno)));
  }
  std::vector<unsigned char> buffer(kReadPiece);
  std::vector<unsigned char> message;
  bool read = false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // Unkeyed, with the full 64-byte output that minisign signs; another length would never match.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // Each piece goes straight into the hash, so a large package needs only the 1 MiB buffer.
    read = file.read_all(buffer, [&](const unsigned char* p, std::size_t n) {
      crypto_generichash_update(&state, p, n);
    });
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    // Here the signature covers the content itself, so the whole file is gathered in memory.
    read = file.read_all(buffer, [&](const unsigned char* p, std::size_t n) {
      message.insert(message.end(), p, p + n);
    });
  }
  // Tested before verifying, so a file read only in part is reported as a read error and not as a
  // mismatch.
  if (!read) {
    return std::unexpected(fmt::format("the package could not be read: {}", std::strerror(errno)));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the package signature does not match"));
  }
  // The trusted comment is covered by its own signature, so it cannot be
  // swapped for another release's.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The 64 signature bytes come first, then the comment without its "trusted comment: " prefix.
  // The signer used this order, so it must not change.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace torvex::updater
