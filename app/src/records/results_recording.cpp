/*
 * Converts the recorder snapshot between struct and JSON. Reading hands an object or an array to
 * the shared record readers; writing spells out each key itself, so that the last two can be
 * skipped.
 */
#include "app/src/records/results_recording.h"

namespace torvex::json {

Result<void> Codec<records::RecordingStatus>::read(Reader& r, records::RecordingStatus& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) return detail::read_object(r, out);
  if (*kind == Kind::Array) return detail::read_array(r, out);
  return invalid_type(r, "struct RecordingStatus");
}

// A member added to the descriptor is not written until it gets its own lines here.
void Codec<records::RecordingStatus>::write(Writer& w, const records::RecordingStatus& v) {
  w.begin_object();
  w.key("active");
  Codec<bool>::write(w, v.active);
  // This key and the next two are written even when their optional is empty, unlike the last two.
  w.key("source_id");
  Codec<std::optional<std::string>>::write(w, v.source_id);
  w.key("started_at");
  Codec<std::optional<TimeTuple>>::write(w, v.started_at);
  w.key("mode");
  Codec<std::optional<records::BackendCaptureMode>>::write(w, v.mode);
  w.key("buffered_seconds");
  Codec<std::uint32_t>::write(w, v.buffered_seconds);
  // Left out rather than null: the interface tests for the key's presence.
  if (v.capture_diagnostics) {
    w.key("capture_diagnostics");
    Codec<records::CaptureDiagnostics>::write(w, *v.capture_diagnostics);
  }
  if (v.active_config) {
    w.key("active_config");
    Codec<records::RecordingSessionConfig>::write(w, *v.active_config);
  }
  w.end_object();
}

}  // namespace torvex::json
