#include "app/src/commands/library/public_share.h"

#include <algorithm>
#include <optional>

namespace torvex::commands::library {
namespace {

// Stands in until the share commands land: it checks what they will, then
// refuses without sending anything.
class UnbuiltShareRemover final : public PublicShareRemover {
 public:
  std::expected<records::LibraryClip, std::string> remove_public_share(
      auth::AuthState& auth, LibraryState& library, std::string_view id) override {
    auto clip = library.library->get(id);
    if (!clip) return std::unexpected(clip.error().message());
    if (!*clip)
      return std::unexpected(torvex::library::LibraryError::not_found(std::string(id)).message());
    if (!(*clip)->share_url) return std::unexpected(std::string("clip is not currently shared"));
    if (!share_token_from_url(*(*clip)->share_url)) {
      return std::unexpected(std::string("stored share URL does not contain a share token"));
    }
    // The authorised request path refuses before sending when signed out.
    if (!auth.access_token()) return std::unexpected(std::string(auth::kNotSignedInText));
    return std::unexpected(std::string("removing a public share is not built yet"));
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
  return std::make_shared<UnbuiltShareRemover>();
}

}  // namespace torvex::commands::library
