/*
 * Adapts the cloud's callback-style unshare to the blocking `PublicShareRemover` interface.
 */
#include "app/src/commands/library/public_share.h"

#include "app/src/commands/cloud/temp_files.h"
#include "app/src/commands/cloud/unshare.h"

namespace torvex::commands::library {
namespace {

class CloudShareRemover final : public PublicShareRemover {
 public:
  std::expected<records::LibraryClip, std::string> remove_public_share(
      auth::AuthState& auth, LibraryState& library, std::string_view id) override {
    // Checked first because the call below dereferences the catalog pointer.
    if (!library.library) return std::unexpected(std::string("clip library is not available"));
    // The lambda borrows its arguments by reference, which holds because the answer is waited for
    // before this returns.
    return cloud::await_answer<records::LibraryClip>(
        [&](auto done) { cloud::unshare_clip(auth, *library.library, id, std::move(done)); });
  }
};

}  // namespace

std::shared_ptr<PublicShareRemover> make_public_share_remover() {
  return std::make_shared<CloudShareRemover>();
}

}  // namespace torvex::commands::library
