#include "app/src/commands/library/remote_clip.h"

namespace torvex::commands::library {
namespace {

class SignedOutRemoteClipDeleter final : public RemoteClipDeleter {
 public:
  std::expected<records::LibraryClip, std::string> delete_remote_clip(
      app::AuthState& /*auth*/, LibraryState& library, std::string_view id) override {
    auto clip = library.library->get(id);
    if (!clip) return std::unexpected(clip.error().message());
    if (!*clip)
      return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
    if (!(*clip)->remote_clip_id) {
      return std::unexpected(std::string("clip is not backed up to cloud"));
    }
    // The authorised request path refuses before sending when there is no
    // access token, and the sign-in state holds none yet.
    return std::unexpected(std::string("You're not signed in."));
  }
};

}  // namespace

std::shared_ptr<RemoteClipDeleter> make_remote_clip_deleter() {
  return std::make_shared<SignedOutRemoteClipDeleter>();
}

}  // namespace torvex::commands::library
