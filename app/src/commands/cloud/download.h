#pragma once
// A streamed GET of one signed address into one file. The body goes into a
// temporary file beside the destination, which is flushed to disk and
// renamed over the destination only once the whole body came, so a broken
// transfer never leaves a file that passes for a complete one. The texts
// carry the caller's label ("cloud clip", "cloud preview").

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/http/signed_address.h"

namespace torvex::commands::cloud {

struct DownloadOptions {
  http::SignedTransferLimits limits;
  http::Client* client = nullptr;  // null: the signed-address client
  BlockingSpawn blocking;          // null: the flush and rename run in place
  /// In place of the label's "failed to create/write/flush …" texts: this
  /// prefix and the file-system text.
  std::optional<std::string> file_error_prefix;
};

/// GET `url` into `destination`; a failure removes the temporary file and
/// leaves an earlier file at `destination` as it was.
void download_to_file(std::string url, std::filesystem::path destination, std::string label,
                      Done<void> done, DownloadOptions options = {});

/// The limits of a download the program starts. Test builds take the stall
/// window from TORVEX_DOWNLOAD_STALL_WINDOW_MS.
http::SignedTransferLimits download_limits();

/// Whether `name` is a download's temporary file (".<name>.<digits>-<digits>.part").
bool is_download_temp_name(std::string_view name);

/// Removes what downloads killed part-way left in `dir`; how many went.
std::size_t remove_stale_downloads(const std::filesystem::path& dir);

}  // namespace torvex::commands::cloud
