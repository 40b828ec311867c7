/*
 * Moves a running recording to the Graphics Capture source on the calling thread. Under the
 * handler's lock it closes the open segment and opens the next, then starts a capture thread on
 * the same handler cell and watches it until it ends or the stop flag rises. Failures of the
 * segment steps are returned as they come, while those of the capture thread carry a prefix.
 */
#include "app/src/adapters/recording/wgc_direct/dxgi_switch.h"

#include "app/src/adapters/recording/capture/options.h"
#include "app/src/adapters/recording/capture/wgc_thread.h"
#include "app/src/adapters/recording/wgc_direct/dxgi_capture.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

constexpr std::string_view kDxgiSwitchTarget =
    "torvex_desktop_lib::adapters::recording::wgc_direct";
constexpr std::string_view kFallbackPrefix = "WGC fallback capture: ";

std::unexpected<std::string> fallback_error(std::string_view text) {
  return std::unexpected(std::string(kFallbackPrefix) + std::string(text));
}

}  // namespace

std::expected<void, std::string> switch_to_wgc(const std::string& reason,
                                               const capture::SharedHandlerCell& cell,
                                               std::uint32_t frame_rate,
                                               const std::shared_ptr<std::atomic<bool>>& stop,
                                               platform::clock::Sleeper& sleeper) {
  auto options = capture::apply_wgc_frame_pacing(frame_rate);
  std::string source_id;
  std::uint8_t native_nvenc = 0;
  {
    // Held from closing the old segment to the pacing reset, so no other holder of this mutex
    // meets the handler between segments. It is released before the capture thread, which shares
    // the cell, is started.
    std::lock_guard lock(cell->mutex);
    auto& handler = *cell->handler;
    source_id = handler.context().source_id;
    native_nvenc = handler.context().native_nvenc_first();
    TORVEX_INFO(kDxgiSwitchTarget,
                "DXGI duplication keeps failing; recording capture method: WGC for the rest of "
                "this session",
                log::display("source_id", source_id), log::display("reason", reason));
    // A segment that received no frames is discarded instead of finished.
    auto closed = handler.frames_in_open_segment() != 0 ? handler.finish_session_encoder()
                                                        : handler.discard_open_segment();
    if (!closed) return std::unexpected(closed.error().text);
    if (auto opened = handler.open_next_segment(); !opened) {
      return std::unexpected(opened.error().text);
    }
    auto pacing = dxgi_pacing(frame_rate);
    handler.reset_software_pacing(pacing.interval, pacing.slack);
  }

  auto started = capture::start_wgc_capture_thread(
      capture::run_wgc_fallback_capture_thread,
      capture::make_wgc_settings(source_id, capture::FallbackHandlerInput{cell, native_nvenc},
                                 options));
  if (!started) return fallback_error(started.error());

  while (!stop->load() && !started->thread.has_ended()) {
    sleeper.sleep_for(std::chrono::milliseconds(50));
  }

  // Also reached when the thread ended by itself, because its result still has to be collected
  // here.
  auto stopped = capture::stop_wgc_capture_thread(*started);
  if (!stopped) return fallback_error(stopped.error().text());
  // Each check makes the next dereference valid: first the stop call, then the join, then the
  // capture's own result.
  if (!*stopped) return fallback_error("Failed to join thread");
  if (!**stopped) return fallback_error((*stopped)->error().display());
  return {};
}

}  // namespace torvex::adapters::recording::wgc_direct
