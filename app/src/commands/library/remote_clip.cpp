#include "app/src/commands/library/remote_clip.h"

namespace torvex::commands::library {
namespace {

// Stands in until the restore commands land: it checks what they will, then
// refuses without sending anything.
class UnbuiltRemoteClipDeleter final : public RemoteClipDeleter {
 public:
  std::expected<records::LibraryClip, std::string> delete_remote_clip(
      auth::AuthState& auth, LibraryState& library, std::string_view id) override {
    auto clip = library.library->get(id);
    if (!clip) return std::unexpected(clip.error().message());
    if (!*clip)
      return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
    if (!(*clip)->remote_clip_id) {
      return std::unexpected(std::string("clip is not backed up to cloud"));
    }
    // The authorised request path refuses before sending when signed out.
    if (!auth.access_token()) return std::unexpected(std::string(auth::kNotSignedInText));
    return std::unexpected(std::string("removing a cloud backup is not built yet"));
  }
};

}  // namespace

std::shared_ptr<RemoteClipDeleter> make_remote_clip_deleter() {
  return std::make_shared<UnbuiltRemoteClipDeleter>();
}

}  // namespace torvex::commands::library
