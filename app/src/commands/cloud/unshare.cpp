/*
 * Withdraws a share in stages: the clip's stored link is read from the library, its token is cut
 * out, and an authorised DELETE goes out. The local fields are cleared only in the answer's
 * continuation, so a refused request leaves the link in place for another try. Each failure
 * reaches `done` as text.
 */
#include "app/src/commands/cloud/unshare.h"

#include "app/src/auth/request.h"
#include "app/src/deep_links/url.h"
#include "app/src/records/cloud_clips.h"

namespace torvex::commands::cloud {

std::optional<std::string> share_token_from_url(std::string_view url) {
  const std::optional<std::string> path = deep_links::absolute_url_path(url);
  // `rest` only views `path` or the caller's text, hence the copy on return. A path "/c/abc/"
  // loses its last slash, then all up to the remaining last one, giving "abc".
  std::string_view rest = path ? std::string_view(*path) : url;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (rest.empty() || rest == "c") return std::nullopt;
  return std::string(rest);
}

void unshare_clip(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                  std::string_view clip_id, Done<records::LibraryClip> done) {
  auto found = library.get(clip_id);
  if (!found) return done(std::unexpected(found.error().display()));
  if (!*found) return done(std::unexpected("clip not found: " + std::string(clip_id)));
  if (!(*found)->share_url)
    return done(std::unexpected(std::string("clip is not currently shared")));
  auto token = share_token_from_url(*(*found)->share_url);
  if (!token) {
    return done(std::unexpected(std::string("stored share URL does not contain a share token")));
  }
  // The continuation owns a copy of the id because `clip_id` is only a view; `library` is held by
  // reference and must still exist when the answer arrives.
  auth::send_authorized<records::UnshareResponse>(
      auth, auth::AuthorizedRequest{"DELETE", "/v1/shares/" + *token, std::nullopt},
      [&library, id = std::string(clip_id),
       done = std::move(done)](std::expected<records::UnshareResponse, auth::RequestError> answer) {
        if (!answer && answer.error().status != 404) {
          return done(std::unexpected(std::move(answer.error().message)));
        }
        auto cleared = library.set_share(id, std::nullopt, std::nullopt);
        if (!cleared) {
          return done(
              std::unexpected("failed to clear share URL locally: " + cleared.error().display()));
        }
        done(std::move(*cleared));
      });
}

}  // namespace torvex::commands::cloud
