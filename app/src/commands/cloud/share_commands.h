#pragma once
// The commands on clips in the cloud: `cloud_share_clip_rendered`,
// `cloud_unshare_clip`, `cloud_clip_playback_url`, `cloud_clip_thumbnail_url`
// and `cloud_fetch_thumbnail`.

#include <expected>
#include <string>

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::cloud {

inline constexpr std::string_view kShareFailedText = "Could not create a share link for that clip.";
inline constexpr std::string_view kUnshareFailedText = "Could not unshare that clip.";

struct ShareInput {
  std::string clip_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
};

/// The share command's checks of its body kind and headers, in order.
std::expected<ShareInput, std::string> read_share_input(const dispatch::Request& request);

void register_cloud_share_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::cloud
