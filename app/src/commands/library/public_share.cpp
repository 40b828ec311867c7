#include "app/src/commands/library/public_share.h"

#include <algorithm>
#include <optional>

namespace torvex::commands::library {
namespace {

class SignedOutShareRemover final : public PublicShareRemover {
 public:
  std::expected<records::LibraryClip, std::string> remove_public_share(
      app::AuthState& /*auth*/, LibraryState& library, std::string_view id) override {
    auto clip = library.library->get(id);
    if (!clip) return std::unexpected(clip.error().message());
    if (!*clip)
      return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
    if (!(*clip)->share_url) return std::unexpected(std::string("clip is not currently shared"));
    if (!share_token_from_url(*(*clip)->share_url)) {
      return std::unexpected(std::string("stored share URL does not contain a share token"));
    }
    // The authorised request path refuses before sending when there is no
    // access token, and the sign-in state holds none yet.
    return std::unexpected(std::string("You're not signed in."));
  }
};

}  // namespace

std::optional<std::string> share_token_from_url(std::string_view url) {
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  // The path starts after the authority; a bare origin has no segment.
  std::size_t path = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    path = url.find('/', scheme + 3);
    if (path == std::string_view::npos) return std::nullopt;
  }
  const std::string_view token = url.substr(std::max(path, url.rfind('/') + 1));
  if (token.empty() || token.front() == '/') return std::nullopt;
  return std::string(token);
}

std::shared_ptr<PublicShareRemover> make_public_share_remover() {
  return std::make_shared<SignedOutShareRemover>();
}

}  // namespace torvex::commands::library
