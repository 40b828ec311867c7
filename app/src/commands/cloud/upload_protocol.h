#pragma once
// The three-step upload every stored file goes through: an upload intent
// asked of the service, a PUT of the bytes to the signed address it hands
// out, and a completion that asks the service to commit them; a failed PUT
// closes the intent again. The API requests take the authorised path; the
// PUT goes straight to the signed address. Each operation answers through
// its continuation, so no worker waits on the network.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/http/signed_address.h"
#include "app/src/records/cloud_clips.h"

namespace torvex::auth {
class AuthState;
}

namespace torvex::commands::cloud {

inline constexpr std::string_view kCloudLogTarget = "torvex_desktop_lib::commands::cloud";

/// Runs long or blocking work (the runtime's blocking pool).
using BlockingSpawn = std::function<void(std::function<void()>)>;

/// (bytes uploaded so far, total); may run on any thread.
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

template <typename T>
using Done = std::function<void(std::expected<T, std::string>)>;

void create_upload_intent(auth::AuthState& auth, const records::UploadIntentRequest& request,
                          Done<records::UploadIntentResponse> done);

void complete_upload(auth::AuthState& auth, const base::Uuid& upload_id,
                     Done<records::CompleteUploadResponse> done);

/// Logs the attempt and its answer; a failed close only logs and writes a
/// line to standard error. `done` runs once either way.
void close_failed_upload_intent(auth::AuthState& auth, const records::UploadIntentResponse& intent,
                                std::string reason, std::function<void()> done);

struct DirectUploadOptions {
  BlockingSpawn blocking;  // null: the open runs in place
  http::SignedTransferLimits limits;
  http::Client* client = nullptr;  // null: the signed-address client
};

/// PUT of exactly `size_bytes` of `file` to the intent's signed address,
/// with its required headers (checked before any byte goes).
void direct_upload_put(const std::filesystem::path& file,
                       const records::UploadIntentResponse& intent, std::uint64_t size_bytes,
                       UploadProgress progress, Done<void> done, DirectUploadOptions options = {});

/// `limits` with the stall window that the environment variable names, in
/// milliseconds; only builds with tests read it, a shipped build keeps `limits`.
http::SignedTransferLimits with_stall_window_from_env(http::SignedTransferLimits limits,
                                                      const char* variable);

/// The probe of the file about to be announced, run on the blocking pool.
void inspect_upload_video_metadata(const std::filesystem::path& file, const BlockingSpawn& blocking,
                                   Done<adapters::recording::muxer::Mp4VideoSummary> done);

/// The header pairs as the PUT sends them, or the failure text: a name that
/// is no HTTP token, a value with a control character other than tab, a
/// Content-Length other than `size_bytes`; Content-Type "video/mp4" and the
/// Content-Length added when not required.
std::expected<http::HeaderList, std::string> direct_upload_headers(
    const std::vector<records::RequiredHeader>& required, std::uint64_t size_bytes);

}  // namespace torvex::commands::cloud
