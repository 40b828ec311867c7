#pragma once
// The settings a recording starts from: their validation with every limit
// and message, the text parsers of the user's choices, the effective
// bitrate, and the build of session settings from the stored `recording`
// section. Pure except `recording_settings_from_config`, which asks the
// recorder for its sources.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/recording_error.h"
#include "app/src/records/audio_config.h"
#include "app/src/records/enums.h"
#include "app/src/records/recording_config.h"
#include "app/src/records/results_recording.h"

namespace torvex::adapters::recording {

class RecordingAdapter;

/// The first failing check as InvalidConfig, in the fixed order of checks.
std::expected<void, RecordingError> validate(const records::RecordingSessionConfig& config);

// The parsers trim, lower-case ASCII and compare the whole text with their
// table; an empty text gives the enumeration's first value.
std::optional<records::RecordingStorageMode> parse_storage_mode(std::string_view text);
std::optional<records::VideoCodecPreference> parse_codec_preference(std::string_view text);
std::optional<records::EncoderPreference> parse_encoder_preference(std::string_view text);
/// Anything outside the table is auto.
records::CaptureMethod parse_capture_method(std::string_view text);
std::optional<records::AudioCaptureMode> parse_audio_capture_mode(std::string_view text);
std::optional<records::AudioTrackLayout> parse_audio_track_layout(std::string_view text);

/// The configured value unchanged when `automatic` is off, else the
/// recommended rate of the size and frame rate.
std::uint32_t effective_bitrate_mbps(bool automatic, std::uint32_t configured, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps);

/// screen for "wgc://monitor/...", window for "wgc://window/...", else synthetic.
records::BackendCaptureMode capture_mode_from_source(std::string_view source_id);

/// Session settings from the stored section; the encoder, codec or storage
/// text's error ("unknown encoder preference", ...) otherwise. Does not
/// validate. `recorder` is asked for its sources only to find the audio
/// target process when the section names none.
std::expected<records::RecordingSessionConfig, std::string> recording_settings_from_config(
    RecordingAdapter& recorder, std::string_view source_id, const records::RecordingConfig& config);

/// The rows that take part in capture: enabled and above 0 %, in list order.
std::vector<records::AudioApplicationMixConfig> enabled_app_mix_entries(
    const std::vector<records::AudioApplicationMixConfig>& rows);

}  // namespace torvex::adapters::recording
