/*
 * Adapts the cloud's callback-style deletion of a backup to the blocking `RemoteClipDeleter`
 * interface.
 */
#include "app/src/commands/library/remote_clip.h"

#include "app/src/commands/cloud/clip_copies.h"
#include "app/src/commands/cloud/temp_files.h"

namespace torvex::commands::library {
namespace {

class CloudRemoteClipDeleter final : public RemoteClipDeleter {
 public:
  std::expected<records::LibraryClip, std::string> delete_remote_clip(
      auth::AuthState& auth, LibraryState& library, std::string_view id) override {
    // A null catalog becomes an error text here, before the dereference below.
    if (!library.library) return std::unexpected(std::string("clip library is not available"));
    // Captures by reference stay valid because this call waits for the answer.
    return cloud::await_answer<records::LibraryClip>(
        [&](auto done) { cloud::delete_remote_clip(auth, *library.library, id, std::move(done)); });
  }
};

}  // namespace

std::shared_ptr<RemoteClipDeleter> make_remote_clip_deleter() {
  return std::make_shared<CloudRemoteClipDeleter>();
}

}  // namespace torvex::commands::library
