#pragma once
// The error of every recorder operation; its display text is what commands
// and notifications show.

#include <string>
#include <string_view>

namespace torvex::adapters::recording {

struct RecordingError {
  enum class Kind { InvalidConfig, AlreadyActive, NotActive, SourceNotFound, Unsupported, Adapter };

  Kind kind = Kind::Adapter;
  std::string text;  // empty for AlreadyActive and NotActive

  static RecordingError invalid_config(std::string text) {
    return {Kind::InvalidConfig, std::move(text)};
  }
  static RecordingError already_active() { return {Kind::AlreadyActive, {}}; }
  static RecordingError not_active() { return {Kind::NotActive, {}}; }
  static RecordingError source_not_found(std::string text) {
    return {Kind::SourceNotFound, std::move(text)};
  }
  static RecordingError unsupported(std::string text) {
    return {Kind::Unsupported, std::move(text)};
  }
  static RecordingError adapter(std::string text) { return {Kind::Adapter, std::move(text)}; }

  /// "invalid recording config: ...", "recording is already active", ...
  std::string display() const;

  bool operator==(const RecordingError&) const = default;
};

/// An errno value as an I/O failure text: "<system message> (os error N)".
std::string io_error_text(int errno_value);

}  // namespace torvex::adapters::recording
