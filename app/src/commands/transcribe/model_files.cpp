/*
 * Decides which download belongs to a model file, where that file lives, and whether a copy on
 * disk has the right content. model_pin takes the pin from build macros or, where compiled in,
 * from a JSON manifest; callers ask configured() before they build an address with url(). The path
 * functions join the model's name to the app data folder. Sha256Hex wraps an OpenSSL digest
 * context for both the check of a file on disk and the running hash of a download.
 */
#include "app/src/commands/transcribe/model_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/src/json/codec.h"
#include "core/src/json/record.h"
#include "platform/known_folders/known_folders.h"

#ifndef TORVEX_WHISPER_MODEL_HOST
// Only the HOST macro is tested, so a build that defines it must define the other six of its group
// too, or the built-in pin does not compile.
#define TORVEX_WHISPER_MODEL_HOST ""
#define TORVEX_WHISPER_MODEL_ACCOUNT ""
#define TORVEX_WHISPER_MODEL_REPOSITORY ""
#define TORVEX_WHISPER_MODEL_REVISION ""
#define TORVEX_WHISPER_MODEL_REMOTE ""
#define TORVEX_WHISPER_MODEL_SHA256 ""
#define TORVEX_WHISPER_MODEL_SIZE 0
#endif
#ifndef TORVEX_SEGMENTATION_MODEL_HOST
#define TORVEX_SEGMENTATION_MODEL_HOST ""
#define TORVEX_SEGMENTATION_MODEL_ACCOUNT ""
#define TORVEX_SEGMENTATION_MODEL_REPOSITORY ""
#define TORVEX_SEGMENTATION_MODEL_REVISION ""
#define TORVEX_SEGMENTATION_MODEL_REMOTE ""
#define TORVEX_SEGMENTATION_MODEL_SHA256 ""
#define TORVEX_SEGMENTATION_MODEL_SIZE 0
#endif
#ifndef TORVEX_EMBEDDING_MODEL_HOST
#define TORVEX_EMBEDDING_MODEL_HOST ""
#define TORVEX_EMBEDDING_MODEL_ACCOUNT ""
#define TORVEX_EMBEDDING_MODEL_REPOSITORY ""
#define TORVEX_EMBEDDING_MODEL_REVISION ""
#define TORVEX_EMBEDDING_MODEL_REMOTE ""
#define TORVEX_EMBEDDING_MODEL_SHA256 ""
#define TORVEX_EMBEDDING_MODEL_SIZE 0
#endif

namespace torvex::json {
// Maps manifest keys to ModelPin members. It has to stand before the from_text call that reads a
// vector of pins, because a specialization must be declared before its first use.
template <>
struct RecordDesc<commands::transcribe::ModelPin> {
  using R = commands::transcribe::ModelPin;
  static constexpr std::string_view name = "ModelPin";
  static constexpr auto fields = std::make_tuple(
      required("file", &R::file), required("host", &R::host), required("account", &R::account),
      required("repository", &R::repository), required("revision", &R::revision),
      required("remote", &R::remote), required("sha256", &R::sha256), required("size", &R::size));
};
}  // namespace torvex::json

namespace torvex::commands::transcribe {

// Checks the digest's length but not its characters, and leaves out file, which is filled in even
// for a pin without settings.
bool ModelPin::configured() const {
  return !host.empty() && !account.empty() && !repository.empty() && !revision.empty() &&
         !remote.empty() && sha256.size() == 64 && size > 0;
}

std::string ModelPin::url() const {
  std::string origin = host.find("://") == std::string::npos ? "https://" + host : host;
  return fmt::format("{}/{}/{}/resolve/{}/{}", origin, account, repository, revision, remote);
}

namespace {

// Initializes by position, so the order must match the members of ModelPin. Most are strings, and
// a swap would compile unnoticed. It also relies on a variable called file where it is used.
#define TORVEX_BUILT_IN_PIN(MODEL)                                                                \
  ModelPin {                                                                                      \
    std::string(file), TORVEX_##MODEL##_MODEL_HOST, TORVEX_##MODEL##_MODEL_ACCOUNT,               \
        TORVEX_##MODEL##_MODEL_REPOSITORY, TORVEX_##MODEL##_MODEL_REVISION,                       \
        TORVEX_##MODEL##_MODEL_REMOTE, TORVEX_##MODEL##_MODEL_SHA256, TORVEX_##MODEL##_MODEL_SIZE \
  }

// An unknown name gives a pin with only the file set; its size of 0 makes configured() false.
ModelPin built_in_pin(std::string_view file) {
  if (file == kWhisperModelFile) return TORVEX_BUILT_IN_PIN(WHISPER);
  if (file == kSegmentationModelFile) return TORVEX_BUILT_IN_PIN(SEGMENTATION);
  if (file == kEmbeddingModelFile) return TORVEX_BUILT_IN_PIN(EMBEDDING);
  ModelPin pin;
  pin.file = std::string(file);
  return pin;
}

#undef TORVEX_BUILT_IN_PIN

// A file that cannot be opened reads as empty text, which is not valid JSON, so model_pin ends
// with an unconfigured pin.
std::string read_whole(const char* path) {
  std::string text;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

ModelPin model_pin(std::string_view file) {
#ifdef TORVEX_CAPTION_MANIFEST_FROM_ENV
  // Test builds only: a shipped build can never be pointed at another digest.
  if (const char* manifest = std::getenv("TORVEX_CAPTION_MODEL_MANIFEST"); manifest && *manifest) {
    // Once the variable is set, the manifest alone decides. If it does not parse or lacks the
    // file, the result is an unconfigured pin and not the built-in one. The first matching entry
    // wins.
    auto pins = json::from_text<std::vector<ModelPin>>(read_whole(manifest));
    if (pins) {
      for (auto& pin : *pins) {
        if (pin.file == file) return pin;
      }
    }
    ModelPin none;
    none.file = std::string(file);
    return none;
  }
#endif
  return built_in_pin(file);
}

std::string not_configured_text(std::string_view file) {
  return fmt::format("caption model is not configured in this build: {}", file);
}

std::expected<std::filesystem::path, std::string> caption_model_dir() {
  auto dir = platform::known_folders::app_data_dir();
  if (!dir) return std::unexpected("could not resolve app data dir: " + dir.error());
  return *dir / "whisper";
}

namespace {
std::expected<std::filesystem::path, std::string> caption_model_file(std::string_view file) {
  auto dir = caption_model_dir();
  if (!dir) return dir;
  return *dir / file;
}
}  // namespace

std::expected<std::filesystem::path, std::string> whisper_model_path() {
  return caption_model_file(kWhisperModelFile);
}

std::expected<std::filesystem::path, std::string> segmentation_model_path() {
  return caption_model_file(kSegmentationModelFile);
}

std::expected<std::filesystem::path, std::string> speaker_embedding_model_path() {
  return caption_model_file(kEmbeddingModelFile);
}

// ok_ reads ctx_, which works because ctx_ is declared first and so initialized first. From here
// on ok_ can only go from true to false.
Sha256Hex::Sha256Hex() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {
  ok_ = ok_ && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, so a failed allocation needs no special case.
Sha256Hex::~Sha256Hex() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// After one failure later updates are skipped, so callers may ignore the result and look only at
// what finish returns.
bool Sha256Hex::update(const void* data, std::size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1;
  return ok_;
}

// Call it once, after the last update: the context is finalized and not set up again.
std::string Sha256Hex::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 gives index 10, "a", then index 7, "7". The 32 bytes of a SHA-256
    // become 64 digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The cheap checks of type and size come first, so a missing or short file is turned down without
// reading it. Otherwise the whole file is hashed, which takes time for large models.
bool model_file_is_valid(const std::filesystem::path& path, std::uint64_t min_size,
                         std::string_view expected_digest) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < min_size) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Sha256Hex hash;
  bool ok = true;
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    // An interrupted read is tried again. Any other error makes the file invalid, rather than
    // judging it by the part that was read.
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  std::string hex = hash.finish();
  // A failed hash is an empty string, and without the first test it would equal an empty expected
  // digest.
  return !expected_digest.empty() && hex == expected_digest;
}

}  // namespace torvex::commands::transcribe
