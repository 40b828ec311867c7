#pragma once
// The speech model files: where they live, when a file on disk is trusted,
// and the pinned download address and digest of each. The pins are build
// settings; builds with tests may take them from a manifest file instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::commands::transcribe {

inline constexpr std::string_view kWhisperModelFile = "ggml-base.en-q5_1.bin";
inline constexpr std::uint64_t kWhisperModelMinSize = 41'943'040;
inline constexpr std::string_view kWhisperProgressEvent = "torvex://whisper-model-progress";
// The two models of speaker diarization share one progress event.
inline constexpr std::string_view kSegmentationModelFile = "sherpa-pyannote-segmentation-3-0.onnx";
inline constexpr std::uint64_t kSegmentationModelMinSize = 3'145'728;
inline constexpr std::string_view kEmbeddingModelFile = "nemo_en_titanet_small.onnx";
inline constexpr std::uint64_t kEmbeddingModelMinSize = 26'214'400;
inline constexpr std::string_view kDiarizeProgressEvent = "torvex://diarize-model-progress";

/// One model's pinned download: https://host/account/repository/resolve/
/// revision/remote, its SHA-256 (64 lower-case hex digits) and exact size.
struct ModelPin {
  std::string file;
  std::string host;
  std::string account;
  std::string repository;
  std::string revision;
  std::string remote;
  std::string sha256;
  std::uint64_t size = 0;

  /// Every part present.
  bool configured() const;
  /// The download address. A host written with a scheme keeps it (test
  /// manifests name a loopback server); otherwise https.
  std::string url() const;
};

/// The pin of a model file: the build's settings, or in builds with tests
/// the entry of that file in TORVEX_CAPTION_MODEL_MANIFEST when set.
ModelPin model_pin(std::string_view file);

/// "caption model is not configured in this build: <file>".
std::string not_configured_text(std::string_view file);

/// The folder "whisper" in the roaming application-data folder (not made).
std::expected<std::filesystem::path, std::string> caption_model_dir();
std::expected<std::filesystem::path, std::string> whisper_model_path();
std::expected<std::filesystem::path, std::string> segmentation_model_path();
std::expected<std::filesystem::path, std::string> speaker_embedding_model_path();

/// A running SHA-256, finished as 64 lower-case hexadecimal digits.
class Sha256Hex {
 public:
  Sha256Hex();
  ~Sha256Hex();
  Sha256Hex(const Sha256Hex&) = delete;
  Sha256Hex& operator=(const Sha256Hex&) = delete;
  bool update(const void* data, std::size_t size);
  /// Empty when the digest failed.
  std::string finish();

 private:
  void* ctx_;
  bool ok_;
};

/// A regular file (links followed) of at least `min_size` bytes whose
/// SHA-256 is `expected_digest`. Never fails; an empty digest is never met.
bool model_file_is_valid(const std::filesystem::path& path, std::uint64_t min_size,
                         std::string_view expected_digest);

}  // namespace torvex::commands::transcribe
