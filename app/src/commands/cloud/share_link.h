#pragma once
// Share links: the interface's rendered MP4 goes up unchanged as a share
// upload, the service makes a share of the clip it committed, and the
// public page's address and expiry are kept on the library clip. A live
// link is handed back without any upload; an expired one is withdrawn
// first; one share upload per clip runs at a time. The share blocks its
// thread (a blocking-pool one) while its requests run on the network
// threads; a request waiting for another's share holds no thread between
// its polls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/results_clips.h"
#include "platform/clock/clock.h"

namespace torvex::commands::cloud {

inline constexpr std::string_view kShareRenderFolder = "torvexd-share-renders";
inline constexpr std::string_view kWebUrlVariable = "TORVEXD_WEB_URL";
inline constexpr std::string_view kShareBusyText =
    "a share upload is already in progress; try again in a moment";

/// A stored link that is present and whose expiry, if any, lies after `now`.
bool has_live_share(const records::LibraryClip& clip, platform::clock::SystemTime now);

/// The web base from the variable's value (null when unset): trimmed, when
/// it holds more than white space, else `built_in`.
std::string share_web_base(const char* value, std::string_view built_in);

/// The public page of `token`: the web base without trailing "/", "/c/" and
/// the token.
std::string share_page_url(std::string_view token);

/// The names of header pairs, for logs that must not show the values.
std::vector<std::string_view> collect_name_refs(const std::vector<records::RequiredHeader>& pairs);

/// "torvexd-share-renders" in the user's private temporary folder; the
/// folder's refusal text when that cannot be had.
std::expected<std::filesystem::path, std::string> share_render_dir();

/// Start-up: removes renders a crash left in `dir` ("<clip id>-<ns>.mp4");
/// other files stay. How many went.
std::size_t remove_stale_share_renders(const std::filesystem::path& dir);

/// Runs `then` once `delay` has passed, without holding the calling thread.
using PauseThen = std::function<void(std::chrono::milliseconds delay, std::function<void()> then)>;

struct ShareOptions {
  std::shared_ptr<platform::clock::Clock> clock;  // null: the process clock
  platform::clock::Sleeper* sleeper = nullptr;    // null: real pauses
  PauseThen pause;  // a waiting request's polls; null: sleeps in place on `sleeper`
  std::filesystem::path render_dir;  // empty: share_render_dir()
  DirectUploadOptions direct;
  BlockingSpawn blocking;  // the probe; null: in place (already on the blocking pool)
};

/// The command's body after its input checks; `done` gets the clip with its
/// new link. `library` must outlive `done`.
void share_clip_from_bytes(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, std::vector<std::uint8_t> bytes,
                           std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           ShareOptions options, Done<records::LibraryClip> done);

/// The same, waiting for the answer on the calling thread.
std::expected<records::LibraryClip, std::string> share_clip_from_bytes(
    auth::AuthState& auth, adapters::library::ClipLibrary& library, std::string_view clip_id,
    std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    const ShareOptions& options = {});

/// Uploads the rendered file, makes the share and stores the link; the file
/// is removed afterwards when `delete_after`, whatever the outcome.
std::expected<records::LibraryClip, std::string> upload_share_clip(
    auth::AuthState& auth, adapters::library::ClipLibrary& library,
    const records::LibraryClip& clip, const std::filesystem::path& file, std::uint64_t size_bytes,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool delete_after,
    const ShareOptions& options = {});

}  // namespace torvex::commands::cloud
