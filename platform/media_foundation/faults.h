#pragma once
// The failure points shared by the units of the Media Foundation stand-in.

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_foundation/sim.h"
#include "platform/win32/error.h"
#include "platform/win32/fault.h"

namespace torvex::platform::media_foundation {

win32::FaultTable<sim::media_foundation::Point>& faults();

/// The scripted outcome of an object-returning call at `point`, if any: the
/// HRESULT, or success without an object for code 0.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, win32::Error>> scripted(
    sim::media_foundation::Point point) {
  if (auto code = faults().at(point)) {
    if (*code == 0) {
      return std::shared_ptr<T>();
    }
    return std::unexpected(win32::Error{*code});
  }
  return std::nullopt;
}

/// The encoder transforms of the simulated machine, in MFTEnum2's order.
std::vector<sim::media_foundation::Encoder> current_encoders();

/// Back to the default encoder world (sim reset).
void reset_transform_world();
void reset_transform_counters();
/// The source reader and sink writer scripts back to well-behaved.
void reset_reader_writer_scripts();
sim::media_foundation::SourceReaderScript source_reader_script();
sim::media_foundation::SinkWriterScript sink_writer_script();
void record_stream_tick(std::uint32_t stream, std::int64_t time);

}  // namespace torvex::platform::media_foundation
