/*
 * Decides for each duplication pass whether the desktop image may be shown, and when duplication
 * has to end. The caller probes the game's visibility before acquiring a frame and passes the
 * result to `step`, which probes again and weighs both answers. One bad pass drops the state to
 * Black at once, while the way back leads through Resuming. Separately, an episode timer measures
 * how long the game has been in front yet covered or no longer filling the monitor, and its expiry
 * yields the switch reason.
 */
#include "app/src/adapters/recording/wgc_direct/privacy_guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/adapters/recording/wgc_direct/capture_method.h"
#include "core/src/log/log.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;

constexpr std::string_view kPrivacyGuardTarget =
    "torvex_desktop_lib::adapters::recording::wgc_direct";
constexpr std::string_view kStaysCovered = "another app's window stays over the game";
constexpr std::string_view kNoLongerCovers = "game no longer covers the duplicated monitor";

// Equal edges count as covering, and so does a window that reaches past the monitor.
bool covers(const win32::Rect& window, const win32::Rect& monitor) {
  return window.left <= monitor.left && window.top <= monitor.top &&
         window.right >= monitor.right && window.bottom >= monitor.bottom;
}

// The comparison is strict, so rectangles that only touch do not overlap: a right edge and a left
// edge both at 1920 give 1920 < 1920, which is false.
bool overlaps(const win32::Rect& a, const win32::Rect& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) &&
         std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool occludes(const WindowAbove& w, std::uint32_t game_pid, const win32::Rect& monitor) {
  return w.pid != game_pid && w.visible && !w.cloaked && overlaps(w.rect, monitor);
}

// Expects a probe that is not clear: the last text is returned without a test of its own.
std::string cause_of(const GameVisibility& v) {
  if (!v.game_in_front) return "game not in front";
  if (!v.game_covers_monitor) return "game no longer covers the monitor";
  return "another app's window is over the game";
}

}  // namespace

std::vector<WindowAbove> list_windows_above(win32::Hwnd window) {
  std::vector<WindowAbove> above;
  // The z-order can change during the walk, so the size limit also ends a walk that keeps meeting
  // the same windows.
  for (auto current = win32::get_window_prev(window);
       current != 0 && above.size() < kMaxWindowsAbove; current = win32::get_window_prev(current)) {
    WindowAbove entry;
    entry.handle = current;
    entry.visible = win32::is_window_visible(current);
    entry.pid = win32::get_window_thread_process_id(current);
    if (entry.visible) {
      auto cloaked = win32::dwm_cloaked(current);
      // If the cloak query fails, the window counts as uncloaked and can still occlude the game.
      entry.cloaked = cloaked && *cloaked != 0;
      entry.rect = window_frame_rect(current).value_or(win32::Rect{});
    }
    above.push_back(entry);
  }
  return above;
}

GameVisibility probe_game_visibility(win32::Hwnd game, std::uint32_t game_pid,
                                     const win32::Rect& monitor) {
  GameVisibility v;
  auto foreground = win32::get_foreground_window();
  // Compares process ids, not handles, so a second window of the game in the foreground also
  // counts as the game in front.
  v.game_in_front = foreground != 0 && win32::get_window_thread_process_id(foreground) == game_pid;
  auto rect = window_frame_rect(game);
  v.game_covers_monitor = rect && covers(*rect, monitor);
  auto above = list_windows_above(game);
  v.other_window_over_game = std::any_of(above.begin(), above.end(), [&](const WindowAbove& w) {
    return occludes(w, game_pid, monitor);
  });
  return v;
}

std::string describe_occluder(win32::Hwnd game, std::uint32_t game_pid,
                              const win32::Rect& monitor) {
  auto above = list_windows_above(game);
  auto it = std::find_if(above.begin(), above.end(),
                         [&](const WindowAbove& w) { return occludes(w, game_pid, monitor); });
  if (it == above.end()) return "occluder already gone";
  std::string exe = "?";
  if (auto process = win32::open_process(it->pid)) {
    if (auto path = win32::query_full_process_image_name(*process, 260)) {
      exe = win32::from_wide(*path);
    }
    (void)win32::close_handle(*process);
  }
  auto class_name = win32::from_wide(win32::get_class_name(it->handle, 256));
  auto title = win32::from_wide(win32::get_window_text(it->handle, 256));
  return fmt::format("exe={} class={} title={} pid={} rect=({},{})-({},{})", exe, class_name, title,
                     it->pid, it->rect.left, it->rect.top, it->rect.right, it->rect.bottom);
}

PrivacyGuard::PrivacyGuard(std::int64_t qpc_frequency) : frequency_(qpc_frequency) {}

PrivacyGuard::Answer PrivacyGuard::step(const Pass& pass, win32::Hwnd game, std::uint32_t game_pid,
                                        const win32::Rect& monitor, std::int64_t now) {
  Answer answer;
  auto second = probe_game_visibility(game, game_pid, monitor);

  // Time is counted only while the game is in front. Switching away from it, or one clear second
  // probe, ends the episode and the count starts from zero.
  if (second.game_in_front && !second.clear()) {
    std::string_view reason = second.game_covers_monitor ? kStaysCovered : kNoLongerCovers;
    // A change of reason starts a new episode, so time spent under a covering window does not
    // count towards the shorter limit for a game that left the monitor.
    if (!episode_ || episode_->reason != reason) {
      episode_ = Episode{std::string(reason), now};
      if (second.other_window_over_game) {
        TORVEX_INFO(kPrivacyGuardTarget,
                    "DXGI privacy guard: another app's window is over the game",
                    log::display("occluder", describe_occluder(game, game_pid, monitor)));
      }
    }
    std::int64_t limit_seconds = second.game_covers_monitor ? 10 : 2;
    // The limit is compared in counter ticks: at 10,000,000 ticks per second, 10 s is 100,000,000
    // ticks.
    if (now - episode_->start >= limit_seconds * frequency_) {
      auto text = fmt::format("{} for {}s", reason, limit_seconds);
      if (second.other_window_over_game) {
        text += " (" + describe_occluder(game, game_pid, monitor) + ")";
      }
      answer.switch_reason = std::move(text);
      return answer;
    }
  } else {
    episode_.reset();
  }

  // The frame was acquired between the two probes, so both must be clear; a window that appeared
  // in between fails the second one.
  bool black = !pass.has_duplication || !pass.first.clear() || !second.clear();
  if (black) {
    if (state_ == GuardState::Live) {
      std::string cause = !pass.has_duplication ? "duplication lost"
                          : !pass.first.clear() ? cause_of(pass.first)
                                                : cause_of(second);
      TORVEX_INFO(kPrivacyGuardTarget, "DXGI privacy guard: emitting black frames",
                  log::display("cause", cause));
    }
    state_ = GuardState::Black;
  } else if (state_ == GuardState::Black) {
    state_ = GuardState::Resuming;
    fresh_images_ = 0;
    resuming_since_ = now;
  } else if (state_ == GuardState::Resuming) {
    // Only images presented after Resuming began count, so a picture left over from the covered
    // time cannot help to end it.
    if (pass.frame_acquired && pass.last_present_time != 0 &&
        pass.last_present_time > resuming_since_) {
      fresh_images_ += 1;
    }
    // The settle time is 200 ms, or 600 ms after a reopened duplication. The longer one stays in
    // force until Live is reached, even if Resuming is interrupted.
    std::int64_t settle = recreated_ ? frequency_ * 600 / 1000 : frequency_ / 5;
    if (fresh_images_ >= 2 && now - resuming_since_ >= settle) {
      TORVEX_INFO(kPrivacyGuardTarget, "DXGI privacy guard: game is back; resuming capture");
      recreated_ = false;
      state_ = GuardState::Live;
    }
  }
  answer.live = state_ == GuardState::Live;
  return answer;
}

}  // namespace torvex::adapters::recording::wgc_direct
