#pragma once
// The stand-in cloud service's account model on a FakeServer: sign-up,
// sign-in, sign-out, token refresh with rotation and /v1/me, answering in
// the records' JSON forms; upload intents, a signed-upload host on the same
// server ("/__uploads/<key>?sig=…") and completions that commit a clip or
// its thumbnail once the announced bytes arrived (a share upload under
// "shares/"); shares of committed clips (POST /v1/clips/<id>/shares, DELETE
// /v1/shares/<token>); the account's cloud library (GET /v1/me/clips, DELETE
// /v1/clips/<id>, clip_list.h); and the web site's release files, served under
// /releases/ from the folder POST /__fake/cloud/releases {"dir":…} names.
// Scripted answers of the server go first, so any path can be overridden.
// Thread-safe; used from the server's thread and the test's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/cloud_auth.h"

#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

class FakeCloud {
 public:
  /// Installs the model as the server's handler; the server must outlive it.
  explicit FakeCloud(FakeServer& server);
  ~FakeCloud();

  /// Adds an account (replacing one with that e-mail).
  void create_account(std::string_view email, std::string_view password,
                      std::int64_t bytes_used = 0);
  /// The access token stops working (401 on /v1/me); false when unknown.
  bool expire_access_token(std::string_view access_token);
  bool set_bytes_used(std::string_view email, std::int64_t bytes_used);
  /// A session of the account as a sign-in issues it (live tokens); none
  /// for an unknown e-mail.
  struct Session {
    records::UserResponse user;
    std::string access_token;
    std::string refresh_token;
  };
  std::optional<Session> issue_session(std::string_view email);
  /// Whether the refresh token would still be accepted.
  bool refresh_token_live(std::string_view refresh_token);
  /// The model's answers to `method` `path` wait for the server's release
  /// (tokens are issued when the request arrives).
  void hold(std::string_view method, std::string_view path, bool on);
  /// Every later `method` `path` is answered `status` with `body`.
  void answer_status(std::string_view method, std::string_view path, int status,
                     std::string body = {});
  /// Later share intents also say `already_committed` (the upload is still
  /// taken and committed as usual).
  void share_intents_already_committed(bool on);
  /// GET /v1/me/clips lists `raw_json` (one clip's JSON text, taken as it
  /// is) after the committed clips; DELETE /v1/clips/<its id> drops it.
  void list_cloud_clip(std::string raw_json);
  void clear_listed_cloud_clips();

  /// A single-use ticket of `provider` for the last browser start, and the
  /// callback link carrying it with that start's state.
  struct Minted {
    std::string ticket;
    std::string link;
  };
  Minted mint_ticket(std::string_view provider, std::optional<std::string> email,
                     std::optional<std::string> username = std::nullopt);
  /// The state the last browser start sent.
  std::string last_state();

  /// What the upload host stored (also GET /__fake/cloud/objects, one JSON
  /// line each): the last accepted PUT per key.
  struct StoredObject {
    std::string key;
    std::uint64_t bytes = 0;
    std::string sha256;  // lower-case hex
  };
  std::vector<StoredObject> stored_objects() const;

  struct Model;

 private:
  FakeServer& server_;
  std::shared_ptr<Model> model_;
};

}  // namespace torvex::fakes
