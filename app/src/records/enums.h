#pragma once
// Wire texts of the records' enumerations, and the parsers of the free-text
// settings and arguments that select one of them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/json/enum_codec.h"

namespace torvex::records {

enum class BackendCaptureKind : std::uint8_t { Game, Window, Monitor, Synthetic };
enum class BackendCaptureMode : std::uint8_t { Window, Screen, Synthetic };
enum class CaptureMethod : std::uint8_t { Auto, Wgc, Dxgi };
enum class EncoderPreference : std::uint8_t { Auto, Nvenc, Amf, Qsv, MediaFoundation, Software };
enum class EncoderBackend : std::uint8_t { Nvenc, Amf, Qsv, MediaFoundation, Software };
enum class GpuVendor : std::uint8_t { Nvidia, Amd, Intel, Microsoft, Software };
enum class VideoCodecPreference : std::uint8_t { Auto, H264, Hevc, Av1 };
enum class RecordingStorageMode : std::uint8_t { Ram, Disk };
enum class CloudState : std::uint8_t { None, Uploading, Synced };
enum class ClipArtifactKind : std::uint8_t { SingleFile, SegmentBundle };
enum class CloudSyncJobState : std::uint8_t { Queued, Uploading, Failed };
enum class CloudSyncJobReason : std::uint8_t { Automatic, Manual, StartupScan };
enum class UploadKind : std::uint8_t { LibraryClip, ShareClip, Thumbnail };
enum class StorageBackend : std::uint8_t { R2, B2 };
enum class ClipVisibility : std::uint8_t { Private, Shared };
enum class UploadStatus : std::uint8_t { Pending, Verified, Committed, Failed, Expired };
enum class InstalledGameKind : std::uint8_t { Game, Other, Unknown };

/// What `trim_clip` does with the result.
enum class TrimClipMode : std::uint8_t { New, Replace };
/// Which thumbnail `save_thumbnail` writes.
enum class ThumbnailVariant : std::uint8_t { Full, Small };
enum class SignInProvider : std::uint8_t { Steam, Discord };

/// Free-text `captureMethod`: "wgc" or "dxgi" after trimming and lower-casing,
/// anything else auto; never fails.
CaptureMethod parse_capture_method(std::string_view text);
/// Free-text `encoder`; "unknown encoder preference" for anything unknown.
std::expected<EncoderPreference, std::string> parse_encoder_preference(std::string_view text);
/// Free-text `codec`; "unknown codec preference".
std::expected<VideoCodecPreference, std::string> parse_codec_preference(std::string_view text);
/// Free-text `storageMode`; "unknown recording storage mode".
std::expected<RecordingStorageMode, std::string> parse_storage_mode(std::string_view text);
/// `trim_clip` mode, exact texts; "unknown trim mode: <text>".
std::expected<TrimClipMode, std::string> parse_trim_mode(std::string_view text);
/// `save_thumbnail` variant: absent is full size, "sm" small;
/// "unknown thumbnail variant: <text>".
std::expected<ThumbnailVariant, std::string> parse_thumbnail_variant(
    std::optional<std::string_view> text);
/// "steam" or "discord" exactly; "Unsupported sign-in provider.".
std::expected<SignInProvider, std::string> parse_sign_in_provider(std::string_view text);
std::string_view sign_in_provider_text(SignInProvider provider);

}  // namespace torvex::records

namespace torvex::json {

#define TORVEX_WIRE_ENUM(Type, ...)                 \
  template <>                                       \
  struct EnumDesc<records::Type> {                  \
    static constexpr std::array texts{__VA_ARGS__}; \
  }

using namespace std::string_view_literals;
TORVEX_WIRE_ENUM(BackendCaptureKind, "game"sv, "window"sv, "monitor"sv, "synthetic"sv);
TORVEX_WIRE_ENUM(BackendCaptureMode, "window"sv, "screen"sv, "synthetic"sv);
TORVEX_WIRE_ENUM(CaptureMethod, "auto"sv, "wgc"sv, "dxgi"sv);
TORVEX_WIRE_ENUM(EncoderPreference, "auto"sv, "nvenc"sv, "amf"sv, "qsv"sv, "media_foundation"sv,
                 "software"sv);
TORVEX_WIRE_ENUM(EncoderBackend, "nvenc"sv, "amf"sv, "qsv"sv, "media_foundation"sv, "software"sv);
TORVEX_WIRE_ENUM(GpuVendor, "nvidia"sv, "amd"sv, "intel"sv, "microsoft"sv, "software"sv);
TORVEX_WIRE_ENUM(VideoCodecPreference, "auto"sv, "h264"sv, "hevc"sv, "av1"sv);
TORVEX_WIRE_ENUM(RecordingStorageMode, "ram"sv, "disk"sv);
TORVEX_WIRE_ENUM(CloudState, "none"sv, "uploading"sv, "synced"sv);
TORVEX_WIRE_ENUM(ClipArtifactKind, "single_file"sv, "segment_bundle"sv);
TORVEX_WIRE_ENUM(CloudSyncJobState, "queued"sv, "uploading"sv, "failed"sv);
TORVEX_WIRE_ENUM(CloudSyncJobReason, "automatic"sv, "manual"sv, "startup_scan"sv);
TORVEX_WIRE_ENUM(UploadKind, "library_clip"sv, "share_clip"sv, "thumbnail"sv);
TORVEX_WIRE_ENUM(StorageBackend, "r2"sv, "b2"sv);
TORVEX_WIRE_ENUM(ClipVisibility, "private"sv, "shared"sv);
TORVEX_WIRE_ENUM(UploadStatus, "pending"sv, "verified"sv, "committed"sv, "failed"sv, "expired"sv);
TORVEX_WIRE_ENUM(InstalledGameKind, "game"sv, "other"sv, "unknown"sv);

}  // namespace torvex::json
