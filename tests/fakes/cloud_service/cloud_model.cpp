/*
 * Plays the cloud service's HTTP API from maps held in memory, optionally backed by a store that
 * carries the lasting part across starts. The server calls handle, which lets answer try the
 * routes in a fixed order, then marks held routes and saves after a write. The methods of
 * CloudModel reach into the same state directly, for tests. One mutex guards that state and is not
 * recursive: a helper either takes it or expects it held, and mixing the two up deadlocks.
 */
#include "tests/fakes/cloud_service/cloud_model.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_clips.h"
#include "app/src/records/rfc3339.h"
#include "core/src/base/text.h"
#include "core/src/base/uuid.h"
#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/uuid_text.h"
#include "core/src/json/writer.h"
#include "tests/fakes/cloud_service/byte_ranges.h"
#include "tests/fakes/cloud_service/clip_list.h"
#include "tests/fakes/cloud_service/local_pages.h"

namespace torvex::fakes {

namespace {

// Announced to the client as expires_at. The model itself drops an access token when a test
// expires it, not by the clock.
constexpr auto kAccessLifetime = std::chrono::minutes(15);
constexpr std::int64_t kShareLifetimeMs = 14LL * 24 * 3'600'000;
constexpr std::int64_t kAddressLifetimeMs = 3'600'000;
// 4 GiB, that is 2^32, one more than 32 unsigned bits can hold.
constexpr std::int64_t kMaxUploadBytes = 4'294'967'296;
// Bounds that keep the state file small enough to rewrite at every change.
constexpr std::size_t kMaxAccounts = 1'000;
// Intents stay in the map after their completion, so this bounds all that were ever made in this
// state, not just the open ones.
constexpr std::size_t kMaxUploads = 10'000;
constexpr std::size_t kMaxShares = 10'000;
// The tests' fake keeps passwords only in memory and signs in hundreds of
// times: one round keeps that fast. The local service's file gets the real
// work factor.
constexpr std::uint32_t kFakeHashRounds = 1;
constexpr std::uint32_t kStoredHashRounds = 200'000;
constexpr std::string_view kObjects = "/__objects/";
constexpr std::string_view kSharePage = "/c/";
constexpr std::string_view kSignIn = "/sign-in/";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The message is escaped because read_body passes on the parser's own text, which may hold quotes.
Answer error_answer(int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_escaped(body, message);
  body += "}";
  return json_answer(status, std::move(body));
}

Answer full_answer(std::string_view what, std::size_t limit) {
  return error_answer(507, fmt::format("this service holds at most {} {}", limit, what));
}

Answer html_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  a.body = std::move(body);
  return a;
}

// upload_routes makes the keys: a thumbnail ends in ".jpg" and a clip or share in ".mp4", so the
// suffix tells them apart.
std::string_view content_type_of(std::string_view key) {
  return key.ends_with(".jpg") ? "image/jpeg" : "video/mp4";
}

// Gives the decoded body or a finished 400 answer, which the routes return as it stands.
template <typename T>
std::expected<T, Answer> read_body(const FakeRequest& request) {
  auto parsed = json::from_text<T>(request.body);
  if (!parsed) return std::unexpected(error_answer(400, "invalid request: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace

// The state and the routes. CloudModel and the server's callbacks share ownership of it, so a
// callback can still use it after CloudModel is gone. What snapshot does not copy, such as access
// tokens, tickets and held routes, lasts only as long as the process.
struct CloudModel::Model {
  explicit Model(CloudModelOptions options)
      : store(std::move(options.store)), test_controls(options.test_controls) {
    RAND_bytes(address_key, sizeof address_key);
  }

  struct Account {
    records::UserResponse user;
    // Empty for an account made by a ticket exchange; a login with a password then answers 401.
    std::optional<PasswordHash> password;
  };
  std::mutex mutex;
  // Also selects the behaviour: with a store, the stored objects, share pages and sign-in pages
  // are served and the higher hash work factor is used.
  std::optional<CloudStore> store;  // the local service's data folder
  // When false, the "/__fake/cloud/" controls are left unanswered like any unknown path.
  bool test_controls = true;
  // Signs the addresses of stored objects; a new one each start.
  unsigned char address_key[32] = {};
  std::map<std::string, Account, std::less<>> accounts;           // by e-mail
  std::map<std::string, std::string, std::less<>> access_tokens;  // token -> e-mail
  // The plain token exists only in the answer that issued it; a token presented later is hashed
  // before the lookup.
  std::map<std::string, std::string, std::less<>>
      refresh_tokens;  // SHA-256 of live token -> e-mail
  std::mt19937_64 random{std::random_device{}()};
  // Compared exactly with the request's method and path, without the query.
  std::vector<std::pair<std::string, std::string>> held_routes;  // method, path
  bool share_already_committed = false;
  std::string releases_dir;  // served under /releases/
  // Browser flows: the last start and the tickets minted for it.
  struct Ticket {
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> username;
  };
  // Overwritten by every start, for a sign-in as well as a connection. Tickets minted without a
  // state of their own use it.
  std::string last_state;
  std::map<std::string, Ticket, std::less<>> tickets;
  struct Link {
    std::string provider;
    std::optional<std::string> username;
    json::TimeTuple connected_at;
  };
  std::map<std::string, std::vector<Link>, std::less<>> links;  // by e-mail
  struct Deletion {
    json::TimeTuple requested_at;
    json::TimeTuple delete_after;
  };
  std::map<std::string, Deletion, std::less<>> deletions;  // by e-mail

  // Uploads: the intents by upload id, the signed key of each object, the
  // objects the upload host received and the committed clips.
  struct Upload {
    // Kept whole, since the completion builds the clip from it and sink_for takes its size limit
    // from it.
    records::UploadIntentRequest request;
    std::string key;
    std::string signature;
    base::Uuid user_id;
  };
  std::map<std::string, Upload, std::less<>> uploads;               // by upload id
  // Filled by the PUT and looked up at completion through Upload::key; a clip refers to its object
  // by the same key.
  std::map<std::string, StoredObject, std::less<>> objects;         // by key
  std::map<std::string, records::ClipResponse, std::less<>> clips;  // by clip id

  std::optional<Answer> upload_routes(const FakeRequest& r, FakeServer& server);

  // Shares of committed clips, by the SHA-256 of their token.
  struct Share {
    base::Uuid id;
    // An id and not a pointer: a share may outlive its clip, and its page then answers 404 because
    // the lookup fails.
    std::string clip_id;
    std::int64_t created_ms = 0;
    std::int64_t expires_ms = 0;
  };
  std::map<std::string, Share, std::less<>> shares;
  std::optional<Answer> share_routes(const FakeRequest& r);

  // The local service's own routes: stored objects, the web site's pages.
  std::optional<Answer> local_routes(const FakeRequest& r, FakeServer& server);
  std::optional<Answer> stored_addresses(const FakeRequest& r, FakeServer& server);
  std::string object_address(FakeServer& server, std::string_view key);
  std::string address_signature(std::string_view key, std::int64_t expires) const;
  bool address_valid(std::string_view key, std::string_view query);
  std::expected<BodySink, Answer> sink_for(const FakeRequest& head);
  SavedCloud snapshot() const;
  void restore(SavedCloud saved);
  void save();

  // The account's cloud library: committed clips and listed entries.
  CloudClipList listed;
  // Has its own mutex. Its route calls back for the account, and that callback takes the model's
  // mutex, so it must be called without holding that one.
  ClipFileHost clip_files;

  // Takes the lock itself, so it must not be called with the mutex held. Returns copies in key
  // order.
  std::vector<StoredObject> stored_objects() {
    std::lock_guard lock(mutex);
    std::vector<StoredObject> out;
    for (const auto& [key, object] : objects) out.push_back(object);
    return out;
  }

  // The account of the request's bearer token. Caller holds the mutex.
  Account* bearer_account(const FakeRequest& r) {
    auto auth = r.header("Authorization").value_or("");
    std::string_view token = auth;
    if (!token.starts_with("Bearer ")) return nullptr;
    token.remove_prefix(7);
    auto found = access_tokens.find(token);
    if (found == access_tokens.end()) return nullptr;
    auto account = accounts.find(found->second);
    // The pointer leads into the map. Map nodes do not move when others are added, but the account
    // behind it may change as soon as the caller lets go of the mutex.
    return account == accounts.end() ? nullptr : &account->second;
  }

  // Caller holds the mutex.
  Answer connections(const Account& account) {
    std::string body = "{\"has_password\":";
    body += account.password ? "true" : "false";
    body += ",\"accounts\":[";
    bool first = true;
    // Looking up an e-mail without links inserts an empty list, which snapshot turns into no rows
    // at all.
    for (const auto& link : links[account.user.email]) {
      if (!first) body += ",";
      first = false;
      body += "{\"provider\":";
      json::append_escaped(body, link.provider);
      // A link without a name leaves the key out, as the service may.
      if (link.username) {
        body += ",\"provider_username\":";
        json::append_escaped(body, *link.username);
      }
      body += ",\"avatar_url\":null,\"connected_at\":" + *json::to_text(link.connected_at) + "}";
    }
    body += "]}";
    return json_answer(200, std::move(body));
  }

  // Caller holds the mutex.
  std::string account_status(const Account& account) {
    records::AccountStatusResponse status;
    status.user = account.user;
    if (auto d = deletions.find(account.user.email); d != deletions.end()) {
      status.deletion_requested_at = d->second.requested_at;
      status.delete_after = d->second.delete_after;
    }
    return *json::to_text(status);
  }

  // Caller holds the mutex.
  std::pair<std::string, std::string> mint(std::string provider, std::optional<std::string> email,
                                           std::optional<std::string> username,
                                           std::optional<std::string> state = std::nullopt) {
    // Works for both flows: the ticket keeps its provider, which the connection exchange compares
    // and the sign-in exchange does not need.
    std::string ticket = token("tk");
    tickets[ticket] = Ticket{std::move(provider), std::move(email), std::move(username)};
    // last_state is the raw query text and goes back unchanged, while a state the caller passes is
    // percent-encoded here. Encoding last_state too would change what the program gets back.
    return {ticket, "torvex://auth/callback?ticket=" + ticket +
                        "&state=" + (state ? percent_encode(*state) : last_state)};
  }

  // Caller holds the mutex, as last_state is written here.
  Answer start_answer(const FakeRequest& r, FakeServer& server, std::string_view provider) {
    std::string state;
    for (auto piece : std::views::split(std::string_view(r.query), '&')) {
      std::string_view pair(piece.begin(), piece.end());
      // The 6 is the length of "state=". The value is not decoded, the last one wins if it is
      // repeated, and a request without one leaves last_state empty.
      if (pair.starts_with("state=")) state = std::string(pair.substr(6));
    }
    last_state = state;
    // The local service's own page stands in for the provider's; each start
    // carries its state, as several may be open at once.
    std::string address =
        store ? server.url(std::string(kSignIn) + std::string(provider)) + "?state=" + state
              : server.url("/__fake/cloud/browser/" + std::string(provider));
    std::string body = "{\"authorization_url\":";
    json::append_escaped(body, address);
    body += "}";
    return json_answer(200, std::move(body));
  }

  // Two 64-bit draws as 32 hex digits after the kind, so "at" gives "at_" and 32 digits. Each draw
  // advances the shared generator, so the caller holds the mutex.
  std::string token(std::string_view kind) {
    return fmt::format("{}_{:016x}{:016x}", kind, random(), random());
  }

  // Caller holds the mutex. An account under the same e-mail is replaced and gets a new user id,
  // so clips of the old id no longer belong to it; registration and ticket exchange check for an
  // existing one first.
  void add_account(std::string_view email, std::string_view password, std::int64_t bytes_used) {
    Account a;
    a.user.id = base::uuid_v7();
    a.user.email = std::string(email);
    a.user.bytes_used = bytes_used;
    a.user.created_at = json::TimeTuple::from_unix_millis(now_ms());
    // An empty password leaves the account without one, which is how the ticket exchange makes its
    // accounts.
    if (!password.empty()) {
      a.password = hash_password(password, store ? kStoredHashRounds : kFakeHashRounds);
    }
    accounts[std::string(email)] = std::move(a);
  }

  // AuthResponse has no writer in the program (it carries both tokens), so
  // its body is put together here. Caller holds the mutex.
  Answer issue(const Account& account) {
    // Each call opens a further session: tokens issued earlier for the account stay in the maps.
    std::string access = token("at");
    std::string refresh = token("rt");
    access_tokens[access] = account.user.email;
    refresh_tokens[sha256_hex(refresh)] = account.user.email;
    auto user = json::to_text(account.user);
    auto expires = json::to_text(json::TimeTuple::from_unix_millis(
        now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kAccessLifetime).count()));
    std::string body = "{\"user\":" + *user + ",\"access_token\":";
    json::append_escaped(body, access);
    body += ",\"refresh_token\":";
    json::append_escaped(body, refresh);
    body += ",\"token_type\":\"Bearer\",\"expires_at\":" + *expires + "}";
    return json_answer(200, std::move(body));
  }

  std::optional<Answer> handle(const FakeRequest& r, FakeServer& server);
  std::optional<Answer> answer(const FakeRequest& r, FakeServer& server);
};

std::optional<Answer> CloudModel::Model::handle(const FakeRequest& r, FakeServer& server) {
  // Runs before the lock below is taken, because the routes lock for themselves. The lock then
  // covers held_routes and the maps that save reads.
  auto out = answer(r, server);
  std::lock_guard lock(mutex);
  for (const auto& [method, path] : held_routes) {
    // The route has already done its work when its answer is marked, so a held write has changed
    // the state by then.
    if (out && method == r.method && path == r.path) out->hold = true;
  }
  // Only a write changes the lasting state; save() skips an unchanged one.
  if (store && r.method != "GET") save();
  return out;
}

// Tries the routes in turn; the first that claims the request answers it, and nullopt means none
// did. Each branch locks for itself, since upload_routes, share_routes and clip_files do their own
// locking. The order counts where two routes take the same path, as with a clip's playback.
std::optional<Answer> CloudModel::Model::answer(const FakeRequest& r, FakeServer& server) {
  auto route = [&](std::string_view method, std::string_view path) {
    return r.method == method && r.path == path;
  };
  if (route("POST", "/v1/auth/register") || route("POST", "/v1/auth/login")) {
    auto body = read_body<records::CredentialsRequest>(r);
    if (!body) return body.error();
    if (body->email.empty() || body->password.empty()) {
      return error_answer(400, "invalid request: email and password are required");
    }
    std::lock_guard lock(mutex);
    auto found = accounts.find(body->email);
    if (r.path == "/v1/auth/register") {
      // Refused before the limit is checked, so a known e-mail answers 409 even when the service
      // is full.
      if (found != accounts.end()) return error_answer(409, "email already registered");
      if (accounts.size() >= kMaxAccounts) return full_answer("accounts", kMaxAccounts);
      add_account(body->email, body->password, 0);
      return issue(accounts.at(body->email));
    }
    // An unknown e-mail, an account without a password and a wrong password share one answer.
    if (found == accounts.end() || !found->second.password ||
        !password_matches(*found->second.password, body->password)) {
      return error_answer(401, "invalid email or password");
    }
    return issue(found->second);
  }
  if (route("POST", "/v1/auth/refresh") || route("POST", "/v1/auth/logout")) {
    auto body = read_body<records::RefreshRequest>(r);
    if (!body) return body.error();
    std::lock_guard lock(mutex);
    auto found = refresh_tokens.find(sha256_hex(body->refresh_token));
    if (r.path == "/v1/auth/logout") {
      // Logout answers 204 whether or not the token was known, so repeating it does no harm.
      if (found != refresh_tokens.end()) refresh_tokens.erase(found);
      Answer done;
      done.status = 204;
      return done;
    }
    if (found == refresh_tokens.end()) return error_answer(401, "invalid refresh token");
    // Copied, because erasing the token below destroys the string that found points to.
    std::string email = found->second;
    // Rotation: the token just used is spent.
    refresh_tokens.erase(found);
    auto account = accounts.find(email);
    if (account == accounts.end()) return error_answer(401, "invalid refresh token");
    return issue(account->second);
  }
  if (route("GET", "/v1/me")) {
    // Spelled out instead of calling bearer_account, which returns null for both cases: here a
    // missing header and an unknown token get different messages.
    auto auth = r.header("Authorization").value_or("");
    std::string_view token = auth;
    if (!token.starts_with("Bearer ")) return error_answer(401, "missing bearer token");
    token.remove_prefix(7);
    std::lock_guard lock(mutex);
    auto found = access_tokens.find(token);
    if (found == access_tokens.end()) return error_answer(401, "invalid or expired access token");
    auto account = accounts.find(found->second);
    if (account == accounts.end()) return error_answer(401, "invalid or expired access token");
    return json_answer(200, *json::to_text(account->second.user));
  }

  // The web site's release files, read from the folder a test named.
  if (r.method == "GET" && r.path.starts_with("/releases/")) {
    std::string name = r.path.substr(std::string_view("/releases/").size());
    std::string dir;
    {
      // Only the folder name is copied under the lock, so reading a large release file does not
      // block other requests.
      std::lock_guard lock(mutex);
      dir = releases_dir;
    }
    // Just a plain file name gets through. A slash or a leading dot, as in "../x", gives nullopt,
    // as does a folder that was not set.
    if (dir.empty() || name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
      return std::nullopt;
    }
    std::ifstream in(dir + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    Answer a;
    a.headers = {{"Content-Type",
                  name.ends_with(".json") ? "application/json" : "application/octet-stream"}};
    a.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return a;
  }
  // Cuts out the one segment between prefix and suffix: "/v1/auth/oauth/steam/start" gives
  // "steam". An empty segment, or one with a slash in it, gives nullopt. An empty suffix takes the
  // rest of the path.
  auto provider_of = [&](std::string_view prefix,
                         std::string_view suffix) -> std::optional<std::string> {
    std::string_view p = r.path;
    if (!p.starts_with(prefix) || !p.ends_with(suffix)) return std::nullopt;
    p = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
    if (p.empty() || p.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(p);
  };
  if (r.method == "GET") {
    if (auto provider = provider_of("/v1/auth/oauth/", "/start")) {
      std::lock_guard lock(mutex);
      return start_answer(r, server, *provider);
    }
  }
  if (route("POST", "/v1/auth/oauth/exchange")) {
    auto body = read_body<records::OAuthExchangeRequest>(r);
    if (!body) return body.error();
    std::lock_guard lock(mutex);
    auto ticket = tickets.find(body->ticket);
    if (ticket == tickets.end()) return error_answer(401, "invalid or expired ticket");
    std::optional<std::string> email = body->email ? body->email : ticket->second.email;
    // The ticket is not spent here, so the client can ask for an e-mail and send the same ticket
    // again.
    if (!email) return error_answer(400, "email is required");
    // An e-mail not seen before gets a new account without a password; a known one is signed in.
    if (!accounts.contains(*email)) {
      if (accounts.size() >= kMaxAccounts) return full_answer("accounts", kMaxAccounts);
      add_account(*email, "", 0);
    }
    // Spent only once nothing can refuse the exchange any more. email is a copy and does not go
    // away with the ticket.
    tickets.erase(ticket);
    return issue(accounts.at(*email));
  }
  if (CloudClipList::handles(r)) {
    std::lock_guard lock(mutex);
    Account* account = bearer_account(r);
    if (!account) return error_answer(401, "invalid or expired access token");
    return listed.answer(r, clips, account->user);
  }
  if (auto upload = upload_routes(r, server)) return upload;
  if (auto share = share_routes(r)) return share;
  // Must come before local_routes, which takes the same playback path and would answer 404 for a
  // test's clip that was not committed. An id without a test file falls through to it.
  if (auto file = clip_files.route(r, server, [this](const FakeRequest& req) {
        std::lock_guard lock(mutex);
        const Account* account = bearer_account(req);
        return account ? std::optional(account->user.id) : std::nullopt;
      })) {
    return file;
  }
  if (store) {
    if (auto local = local_routes(r, server)) return local;
  }
  // One lock covers the whole block, because account and email refer into the accounts map.
  if (r.path.starts_with("/v1/me/")) {
    std::lock_guard lock(mutex);
    Account* account = bearer_account(r);
    if (!account) return error_answer(401, "invalid or expired access token");
    const std::string& email = account->user.email;
    if (route("GET", "/v1/me/connections")) return connections(*account);
    if (r.method == "GET") {
      if (auto provider = provider_of("/v1/me/connections/", "/start")) {
        return start_answer(r, server, *provider);
      }
    }
    if (r.method == "POST") {
      if (auto provider = provider_of("/v1/me/connections/", "/exchange")) {
        auto body = read_body<records::ConnectionExchangeRequest>(r);
        if (!body) return body.error();
        auto ticket = tickets.find(body->ticket);
        // A ticket minted for another provider is refused and stays unspent.
        if (ticket == tickets.end() || ticket->second.provider != *provider) {
          return error_answer(400, "invalid request: unknown ticket");
        }
        auto& list = links[email];
        // The earlier link goes first, so an account has at most one link per provider and the new
        // one comes last in the list.
        std::erase_if(list, [&](const Link& l) { return l.provider == *provider; });
        list.push_back(
            {*provider, ticket->second.username, json::TimeTuple::from_unix_millis(now_ms())});
        // Erased after the link is made, which copies the user name out of the ticket.
        tickets.erase(ticket);
        return connections(*account);
      }
    }
    if (r.method == "DELETE") {
      if (auto provider = provider_of("/v1/me/connections/", "")) {
        // Removing a provider that is not linked changes nothing and still answers the current
        // list.
        std::erase_if(links[email], [&](const Link& l) { return l.provider == *provider; });
        return connections(*account);
      }
    }
    if (route("GET", "/v1/me/account")) return json_answer(200, account_status(*account));
    if (route("POST", "/v1/me/account/deletion")) {
      auto body = read_body<records::AccountDeletionRequest>(r);
      if (!body) return body.error();
      if (body->confirm_email != email) {
        return error_answer(400, "invalid request: confirmation does not match the account");
      }
      auto now = now_ms();
      // 30 days are 2,592,000,000 ms, more than a 32-bit int holds, so the product must start as
      // long long. Asking again replaces the entry and starts the 30 days anew.
      deletions[email] = {json::TimeTuple::from_unix_millis(now),
                          json::TimeTuple::from_unix_millis(now + 30LL * 24 * 3600 * 1000)};
      return json_answer(200, "{\"account\":" + account_status(*account) + "}");
    }
    if (route("DELETE", "/v1/me/account/deletion")) {
      // Nothing to erase is no error: the answer is the account's status either way.
      deletions.erase(email);
      return json_answer(200, "{\"account\":" + account_status(*account) + "}");
    }
  }

  // Controls for shell checks.
  if (!test_controls) return std::nullopt;
  if (r.method == "GET" && r.path == "/__fake/cloud/objects") {
    std::string lines;
    // stored_objects takes the mutex, so it is not held here. Doubled braces are fmt's way to
    // print one, which makes each line a JSON object of its own.
    for (const auto& o : stored_objects()) {
      lines += fmt::format("{{\"key\":\"{}\",\"bytes\":{},\"sha256\":\"{}\"}}\n", o.key, o.bytes,
                           o.sha256);
    }
    Answer a;
    a.headers = {{"Content-Type", "application/x-ndjson"}};
    a.body = std::move(lines);
    return a;
  }
  if (r.method == "POST" && r.path.starts_with("/__fake/cloud/")) {
    auto parsed = json::parse(r.body);
    if (!parsed || parsed->kind() != json::Kind::Object)
      return error_answer(400, "the body must be a JSON object");
    // A missing key and a value of another type both give nullopt, so the controls report them
    // with the same message.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const json::Value* v = parsed->find(key);
      if (!v || v->kind() != json::Kind::String) return std::nullopt;
      return v->as_string();
    };
    // Whole numbers only; a fraction counts as missing.
    auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
      const json::Value* v = parsed->find(key);
      if (!v || v->kind() != json::Kind::Number) return std::nullopt;
      const auto& n = v->as_number();
      if (n.type == json::Number::Type::PosInt) return static_cast<std::int64_t>(n.u);
      if (n.type == json::Number::Type::NegInt) return n.i;
      return std::nullopt;
    };
    auto ok = [] { return json_answer(200, "{}"); };
    std::string_view what =
        std::string_view(r.path).substr(std::string_view("/__fake/cloud/").size());
    if (what == "account") {
      auto email = text("email");
      auto password = text("password");
      if (!email || !password) return error_answer(400, "\"email\" and \"password\" are required");
      std::lock_guard lock(mutex);
      add_account(*email, *password, number("bytes_used").value_or(0));
      return ok();
    }
    if (what == "expire") {
      auto token = text("access_token");
      if (!token) return error_answer(400, "\"access_token\" is required");
      std::lock_guard lock(mutex);
      // Only the access token goes. The refresh token stays live, so a test can lead the program
      // through a refresh.
      if (access_tokens.erase(*token) == 0) return error_answer(404, "unknown access token");
      return ok();
    }
    if (what == "bytes_used") {
      auto email = text("email");
      auto bytes = number("bytes_used");
      if (!email || !bytes) return error_answer(400, "\"email\" and \"bytes_used\" are required");
      std::lock_guard lock(mutex);
      auto account = accounts.find(*email);
      if (account == accounts.end()) return error_answer(404, "unknown account");
      account->second.user.bytes_used = *bytes;
      return ok();
    }
    if (what == "releases") {
      auto dir = text("dir");
      if (!dir) return error_answer(400, "\"dir\" is required");
      std::lock_guard lock(mutex);
      // An empty name turns the release route off again.
      releases_dir = *dir;
      return ok();
    }
    if (what == "ticket") {
      // A single-use ticket for the last start, and the callback link the
      // service's page would open.
      auto provider = text("provider");
      if (!provider) return error_answer(400, "\"provider\" is required");
      std::lock_guard lock(mutex);
      // No state is passed, so the link carries that of the last start. The control has to come
      // after the start it is meant for.
      auto [ticket, link] = mint(*provider, text("email"), text("username"));
      std::string body = "{\"ticket\":";
      json::append_escaped(body, ticket);
      body += ",\"link\":";
      json::append_escaped(body, link);
      body += "}";
      return json_answer(200, std::move(body));
    }
    if (what == "clip_file") {
      // Generated bytes, or the bytes of a file the test made.
      auto clip_id = text("clip_id");
      auto bytes = number("bytes");
      auto path = text("path");
      ClipFile file;
      // A path wins over a byte count when both are sent.
      if (path) {
        std::ifstream in(*path, std::ios::binary);
        if (!in) return error_answer(400, "cannot read \"path\"");
        file.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else if (bytes && *bytes > 0) {
        file.generated = static_cast<std::uint64_t>(*bytes);
      }
      // An empty file at the path is refused like a missing one, since zero bytes with no
      // generated count means no file.
      if (!clip_id || (file.body.empty() && file.generated == 0)) {
        return error_answer(400, "\"clip_id\" and \"bytes\" (over 0) or \"path\" are required");
      }
      const json::Value* chunked = parsed->find("chunked");
      if (chunked && chunked->kind() == json::Kind::Bool && chunked->as_bool()) {
        file.framing = Framing::chunked;
      }
      clip_files.put(*clip_id, std::move(file));
      return ok();
    }
    if (what == "fail") {
      auto method = text("method");
      auto path = text("path");
      auto status = number("status");
      // Checked before the cast to int below, so the status that reaches the rule always has three
      // digits.
      if (!method || !path || !status || *status < 100 || *status > 999) {
        return error_answer(400, "\"method\", \"path\" and \"status\" (100 to 999) are required");
      }
      Rule rule{*method,
                *path,
                {json_answer(static_cast<int>(*status), text("body").value_or(""))},
                true};
      // The rule goes to the server and not into the model, so the mutex is not needed.
      server.script(std::move(rule));
      return ok();
    }
    if (what == "cloud_clips") {
      // {"entries":["<raw ClipResponse JSON>",…]} appended to the listing;
      // {"clear":true} first forgets the earlier ones.
      std::lock_guard lock(mutex);
      if (const json::Value* clear = parsed->find("clear");
          clear && clear->kind() == json::Kind::Bool && clear->as_bool()) {
        listed.clear_entries();
      }
      if (const json::Value* entries = parsed->find("entries")) {
        if (entries->kind() != json::Kind::Array)
          return error_answer(400, "\"entries\" must be a list");
        for (const auto& entry : entries->as_array()) {
          if (entry.kind() != json::Kind::String) {
            return error_answer(400, "each entry is the raw JSON text of one clip");
          }
          listed.add_entry(entry.as_string());
        }
      }
      return ok();
    }
    return error_answer(404, "unknown control");
  }
  return std::nullopt;
}

// POST /v1/uploads hands out a signed address on this server's upload host
// ("/__uploads/<key>?sig=…"); the PUT stores the byte count (and with a
// store the bytes); the completion commits when the announced size arrived.
std::optional<Answer> CloudModel::Model::upload_routes(const FakeRequest& r, FakeServer& server) {
  constexpr std::string_view kHost = "/__uploads/";
  if (r.method == "PUT" && r.path.starts_with(kHost)) {
    // The key has slashes of its own, as in "library/<user id>/<upload id>.mp4", so all that
    // follows the prefix belongs to it.
    std::string key = r.path.substr(kHost.size());
    std::lock_guard lock(mutex);
    for (const auto& [id, upload] : uploads) {
      // The address holds no upload id, so the intents are searched for one with both this key and
      // this signature. A second PUT to the address replaces the recorded object.
      if (upload.key == key && r.query == "sig=" + upload.signature) {
        if (r.stored && store) {
          // The object is recorded only after the store has taken the file. On failure the 507
          // leaves the map as it was.
          if (auto kept = store->commit(r.stored->file, key); !kept) {
            return error_answer(507, kept.error());
          }
          objects[key] = StoredObject{key, r.stored->bytes, r.stored->sha256};
        } else {
          // Without a kept file, the count and hash come from the server when it discarded the
          // body, and are otherwise worked out from the body in memory.
          objects[key] = r.discarded ? StoredObject{key, r.discarded->bytes, r.discarded->sha256}
                                     : StoredObject{key, r.body.size(), sha256_hex(r.body)};
        }
        Answer stored;
        stored.status = 200;
        return stored;
      }
    }
    Answer refused;
    refused.status = 403;
    refused.body = "signature does not match";
    return refused;
  }
  if (r.method != "POST" || !r.path.starts_with("/v1/uploads")) return std::nullopt;
  std::lock_guard lock(mutex);
  Account* account = bearer_account(r);
  if (!account) return error_answer(401, "invalid or expired access token");
  if (r.path == "/v1/uploads") {
    auto body = read_body<records::UploadIntentRequest>(r);
    if (!body) return body.error();
    if (uploads.size() >= kMaxUploads) return full_answer("uploads", kMaxUploads);
    // The key stays empty until the upload id and the kind are known; it is set further down,
    // before the intent goes into the map.
    Upload upload{*body, {}, token("sig"), account->user.id};
    auto upload_id = base::uuid_v7();
    bool thumbnail = body->kind == records::UploadKind::Thumbnail;
    // A thumbnail needs a clip that is already committed. The check also makes sure clip_id has a
    // value, which the key below takes without asking again.
    if (thumbnail && (!body->clip_id || !clips.contains(body->clip_id->to_string()))) {
      return error_answer(404, "clip not found");
    }
    const bool share = body->kind == records::UploadKind::ShareClip;
    upload.key = thumbnail ? fmt::format("thumbs/{}/{}.jpg", body->clip_id->to_string(),
                                         upload_id.to_string())
                           : fmt::format("{}/{}/{}.mp4", share ? "shares" : "library",
                                         account->user.id.to_string(), upload_id.to_string());
    records::UploadIntentResponse intent;
    intent.upload_id = upload_id;
    intent.backend = records::StorageBackend::B2;
    intent.bucket = "torvex-fake";
    intent.key = upload.key;
    intent.upload_url = server.url(std::string(kHost) + upload.key) + "?sig=" + upload.signature;
    if (thumbnail) intent.required_headers = {{"CONTENT-TYPE", "image/jpeg"}};
    // The switch touches share uploads alone; library clips and thumbnails are always announced as
    // still to be sent.
    intent.already_committed = share && share_already_committed;
    intent.expires_at = json::TimeTuple::from_unix_millis(now_ms() + 3'600'000);
    intent.max_bytes = kMaxUploadBytes;
    // Comes after the answer has taken the key and signature, because the upload is moved into the
    // map here.
    uploads.emplace(upload_id.to_string(), std::move(upload));
    return json_answer(201, *json::to_text(intent));
  }
  constexpr std::string_view kPrefix = "/v1/uploads/";
  constexpr std::string_view kSuffix = "/complete";
  // Prefix and suffix are 12 and 9 characters. "/v1/uploads/complete" has 20, with one slash
  // serving both, and "/v1/uploads//complete" has 21 and an empty id; neither goes on, and the
  // subtraction below cannot wrap.
  if (!r.path.ends_with(kSuffix) || r.path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  std::string id = r.path.substr(kPrefix.size(), r.path.size() - kPrefix.size() - kSuffix.size());
  auto found = uploads.find(id);
  if (found == uploads.end()) return error_answer(404, "upload not found");
  const Upload& upload = found->second;
  records::CompleteUploadResponse done;
  done.upload_id = base::Uuid{};
  auto received = objects.find(upload.key);
  // The size has to match exactly. A missing, short or long object answers 200 with the status
  // Failed, and the intent stays, so the client can send the bytes again and complete once more.
  if (received == objects.end() ||
      received->second.bytes != static_cast<std::uint64_t>(upload.request.size_bytes)) {
    done.status = records::UploadStatus::Failed;
    done.failure_reason = "upload bytes missing";
  } else if (upload.request.kind == records::UploadKind::Thumbnail) {
    auto& clip = clips.at(upload.request.clip_id->to_string());
    // clip is a reference, so this changes the committed clip itself; the answer gets a copy that
    // already names the thumbnail.
    clip.thumb_key = upload.key;
    done.status = records::UploadStatus::Committed;
    done.clip = clip;
  } else {
    records::ClipResponse clip;
    // An id the client chose is kept, so a thumbnail or share request can name the clip by it.
    // Without one the clip gets a new id, which the answer returns.
    clip.id = upload.request.clip_id.value_or(base::uuid_v7());
    clip.user_id = upload.user_id;
    clip.storage_backend = records::StorageBackend::B2;
    clip.storage_key = upload.key;
    clip.title = upload.request.title.value_or("");
    clip.game = upload.request.game;
    // Whole seconds, rounded down: 12,999 ms become 12.
    clip.duration_s = static_cast<std::int32_t>(upload.request.duration_ms.value_or(0) / 1000);
    clip.width = upload.request.width.value_or(0);
    clip.height = upload.request.height.value_or(0);
    clip.fps = upload.request.fps.value_or(0);
    clip.size_bytes = upload.request.size_bytes;
    clip.created_at =
        upload.request.created_at.value_or(json::TimeTuple::from_unix_millis(now_ms()));
    clips[clip.id.to_string()] = clip;
    done.status = records::UploadStatus::Committed;
    done.clip = std::move(clip);
  }
  // The id matched a map key made from a UUID's text. The empty id set above is there so that the
  // field has a value in any case.
  if (auto parsed = json::parse_uuid_text(id)) done.upload_id = base::Uuid{*parsed};
  return json_answer(200, *json::to_text(done));
}

// POST /v1/clips/<id>/shares makes a share of a committed clip, valid for
// 14 days (its times as RFC 3339 text); DELETE /v1/shares/<token> ends one,
// 404 for a token it does not know.
std::optional<Answer> CloudModel::Model::share_routes(const FakeRequest& r) {
  constexpr std::string_view kClips = "/v1/clips/";
  constexpr std::string_view kShares = "/shares";
  constexpr std::string_view kShare = "/v1/shares/";
  // Both ends of the path are needed for a new share, as other routes also begin with
  // "/v1/clips/".
  const bool create = r.method == "POST" && r.path.starts_with(kClips) && r.path.ends_with(kShares);
  const bool remove = r.method == "DELETE" && r.path.starts_with(kShare);
  if (!create && !remove) return std::nullopt;
  std::lock_guard lock(mutex);
  if (!bearer_account(r)) return error_answer(401, "invalid or expired access token");
  if (remove) {
    std::string_view token = std::string_view(r.path).substr(kShare.size());
    auto found = shares.find(sha256_hex(token));
    if (found == shares.end()) return error_answer(404, "share not found");
    std::string body = "{\"token\":";
    // The body is put together before the erase below, since clip_id lives in the entry that goes
    // away.
    json::append_escaped(body, token);
    body += ",\"clip_id\":";
    json::append_escaped(body, found->second.clip_id);
    body += "}";
    shares.erase(found);
    return json_answer(200, std::move(body));
  }
  std::string clip_id =
      r.path.substr(kClips.size(), r.path.size() - kClips.size() - kShares.size());
  // Looks at committed clips only: an entry listed as raw JSON cannot be shared.
  if (!clips.contains(clip_id)) return error_answer(404, "clip not found");
  if (shares.size() >= kMaxShares) return full_answer("shares", kMaxShares);
  auto now = now_ms();
  Share share{base::uuid_v7(), clip_id, now, now + kShareLifetimeMs};
  // The local variable hides the member function of the same name, hence this->.
  std::string token = this->token("sh");
  // clip_id goes in unescaped: it has just matched a key of clips, and those are made from UUID
  // text.
  std::string body =
      "{\"id\":\"" + share.id.to_string() + "\",\"clip_id\":\"" + clip_id + "\",\"token\":";
  json::append_escaped(body, token);
  body += ",\"sidecar_key\":\"shares/" + clip_id + ".json\",\"created_at\":\"" +
          records::format_timestamp_text(json::TimeTuple::from_unix_millis(now)) +
          "\",\"expires_at\":\"" +
          records::format_timestamp_text(json::TimeTuple::from_unix_millis(share.expires_ms)) +
          "\",\"view_count\":0}";
  // The map gets the hash, so this answer is the one place that shows the plain token. The share
  // is moved last, after its id and expiry were written out.
  shares.emplace(sha256_hex(token), std::move(share));
  return json_answer(201, std::move(body));
}

CloudModel::CloudModel(FakeServer& server, CloudModelOptions options)
    : server_(server), model_(std::make_shared<Model>(std::move(options))) {
  // The saved state is loaded before the handler is set, so no request meets a half-filled model.
  // When load gives nothing, the model starts empty.
  if (model_->store) {
    if (auto saved = model_->store->load()) model_->restore(std::move(*saved));
    // Asked with the request's head, before the body is read. Without a store no sink is set up,
    // and uploads keep only their size and hash.
    server_.store_bodies(
        "/__uploads/", [model = model_](const FakeRequest& head) { return model->sink_for(head); });
  }
  // The callback holds the model by shared_ptr but the server by reference, so it relies on the
  // server being there while it runs.
  server_.set_handler(
      [model = model_, &server](const FakeRequest& r) { return model->handle(r, server); });
}

// The handler is taken away first, then the last save runs under the lock. That save also catches
// changes made through the methods below, which do not save on their own.
CloudModel::~CloudModel() {
  server_.set_handler(nullptr);
  std::lock_guard lock(model_->mutex);
  if (model_->store) model_->save();
}

void CloudModel::create_account(std::string_view email, std::string_view password,
                                std::int64_t bytes_used) {
  std::lock_guard lock(model_->mutex);
  model_->add_account(email, password, bytes_used);
}

// False when the token is not known, for instance because it was expired before.
bool CloudModel::expire_access_token(std::string_view access_token) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->access_tokens.find(access_token);
  if (found == model_->access_tokens.end()) return false;
  model_->access_tokens.erase(found);
  return true;
}

bool CloudModel::set_bytes_used(std::string_view email, std::int64_t bytes_used) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->accounts.find(email);
  if (found == model_->accounts.end()) return false;
  found->second.user.bytes_used = bytes_used;
  return true;
}

// Registers a token pair as Model::issue does but returns it as values, so a test can start signed
// in without a request. nullopt when there is no such account.
std::optional<CloudModel::Session> CloudModel::issue_session(std::string_view email) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->accounts.find(email);
  if (found == model_->accounts.end()) return std::nullopt;
  Session s{found->second.user, model_->token("at"), model_->token("rt")};
  model_->access_tokens[s.access_token] = std::string(email);
  model_->refresh_tokens[sha256_hex(s.refresh_token)] = std::string(email);
  return s;
}

bool CloudModel::refresh_token_live(std::string_view refresh_token) {
  std::lock_guard lock(model_->mutex);
  return model_->refresh_tokens.contains(sha256_hex(refresh_token));
}

void CloudModel::hold(std::string_view method, std::string_view path, bool on) {
  std::lock_guard lock(model_->mutex);
  auto& routes = model_->held_routes;
  std::pair<std::string, std::string> route{std::string(method), std::string(path)};
  // Removed before it may be added again, so holding a route twice leaves one entry and a single
  // release lets it go.
  std::erase(routes, route);
  if (on) routes.push_back(std::move(route));
}

void CloudModel::list_cloud_clip(std::string raw_json) {
  std::lock_guard lock(model_->mutex);
  model_->listed.add_entry(std::move(raw_json));
}

void CloudModel::clear_listed_cloud_clips() {
  std::lock_guard lock(model_->mutex);
  model_->listed.clear_entries();
}

void CloudModel::share_intents_already_committed(bool on) {
  std::lock_guard lock(model_->mutex);
  model_->share_already_committed = on;
}

// Goes straight to the server's scripted rules. The model's state and lock are not involved.
void CloudModel::answer_status(std::string_view method, std::string_view path, int status,
                               std::string body) {
  server_.script(
      Rule{std::string(method), std::string(path), {json_answer(status, std::move(body))}, true});
}

}  // namespace torvex::fakes

namespace torvex::fakes {

// The link carries the state of the last start, so call this after the program has begun its
// sign-in.
CloudModel::Minted CloudModel::mint_ticket(std::string_view provider,
                                           std::optional<std::string> email,
                                           std::optional<std::string> username) {
  std::lock_guard lock(model_->mutex);
  auto [ticket, link] = model_->mint(std::string(provider), std::move(email), std::move(username));
  return {ticket, link};
}

// Takes no lock here because the model's function does; a second one would deadlock.
std::vector<CloudModel::StoredObject> CloudModel::stored_objects() const {
  return model_->stored_objects();
}

// ClipFileHost locks for itself, so the model's mutex is left alone.
void CloudModel::put_clip_file(std::string_view remote_clip_id, ClipFile file) {
  model_->clip_files.put(remote_clip_id, std::move(file));
}

// Returned as a copy made under the lock, and empty before the first start.
std::string CloudModel::last_state() {
  std::lock_guard lock(model_->mutex);
  return model_->last_state;
}

}  // namespace torvex::fakes

namespace torvex::fakes {

namespace {

// Drops what is finer than a millisecond: 5 s and 250,900,000 ns give 5250. Shares are held in
// milliseconds but saved as time tuples, and restore converts them back with this.
std::int64_t millis_of(const json::TimeTuple& t) {
  return t.unix_seconds() * 1000 + t.nanosecond / 1'000'000;
}

// The one path segment after `prefix`, percent-decoded.
std::optional<std::string> segment_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // Looked at before decoding, so an encoded slash does not split the segment and ends up in the
  // result.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return percent_decode(rest);
}

}  // namespace

std::string CloudModel::Model::address_signature(std::string_view key, std::int64_t expires) const {
  // The line break keeps key and number apart. Without it, key "a1" with 2 and key "a" with 12
  // would both sign "a12".
  std::string signed_text = fmt::format("{}\n{}", key, expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), address_key, sizeof address_key,
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
       &length);
  std::string out;
  // Two hex digits a byte: the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

std::string CloudModel::Model::object_address(FakeServer& server, std::string_view key) {
  // Whole seconds go into both the address and the signature, and address_valid turns them back
  // into milliseconds. The key is new at each start, so an address from an earlier run is refused.
  std::int64_t expires = (now_ms() + kAddressLifetimeMs) / 1000;
  return server.url(std::string(kObjects) + std::string(key)) +
         fmt::format("?expires={}&sig={}", expires, address_signature(key, expires));
}

bool CloudModel::Model::address_valid(std::string_view key, std::string_view query) {
  auto fields = parse_form(query);
  auto expires = fields.find("expires");
  auto sig = fields.find("sig");
  if (expires == fields.end() || sig == fields.end()) return false;
  std::int64_t until = 0;
  // stoll throws for text that is no number and for one out of range; both make the address
  // invalid.
  try {
    until = std::stoll(expires->second);
  } catch (const std::exception&) {
    return false;
  }
  if (until * 1000 < now_ms()) return false;
  // Signed anew with the expiry taken from the query, so a changed time no longer fits its
  // signature. The lengths are compared first because CRYPTO_memcmp reads the same number of bytes
  // from both sides.
  std::string expected = address_signature(key, until);
  return expected.size() == sig->second.size() &&
         CRYPTO_memcmp(expected.data(), sig->second.data(), expected.size()) == 0;
}

// GET /v1/clips/<id>/playback and /thumbnail of a committed clip whose bytes
// are stored: a signed address on this server, an hour long.
std::optional<Answer> CloudModel::Model::stored_addresses(const FakeRequest& r,
                                                          FakeServer& server) {
  constexpr std::string_view kClips = "/v1/clips/";
  if (r.method != "GET" || !r.path.starts_with(kClips)) return std::nullopt;
  std::string_view rest = std::string_view(r.path).substr(kClips.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view what = rest.substr(slash + 1);
  // Turned away before the lock and the token check, so other paths below a clip go on to the
  // later routes and do not get a 401.
  if (what != "playback" && what != "thumbnail") return std::nullopt;
  std::string id(rest.substr(0, slash));
  std::lock_guard lock(mutex);
  Account* account = bearer_account(r);
  if (!account) return error_answer(401, "invalid or expired access token");
  auto clip = clips.find(id);
  // A clip of another account answers just like one that does not exist.
  if (clip == clips.end() || clip->second.user_id != account->user.id) {
    return error_answer(404, "clip not found");
  }
  auto expires = json::TimeTuple::from_unix_millis(now_ms() + kAddressLifetimeMs);
  if (what == "thumbnail") {
    // A clip has no thumb_key until a thumbnail upload was completed for it.
    if (!clip->second.thumb_key || !objects.contains(*clip->second.thumb_key)) {
      return error_answer(404, "thumbnail not found");
    }
    records::ThumbnailResponse answer{object_address(server, *clip->second.thumb_key), expires};
    return json_answer(200, *json::to_text(answer));
  }
  if (!objects.contains(clip->second.storage_key)) return error_answer(404, "clip file not found");
  records::PlaybackResponse answer{clip->second, object_address(server, clip->second.storage_key),
                                   expires};
  return json_answer(200, *json::to_text(answer));
}

// Called only when there is a store, which the code below uses without asking. The lock is held
// for the lookups and dropped before file_answer opens the file's size and range.
std::optional<Answer> CloudModel::Model::local_routes(const FakeRequest& r, FakeServer& server) {
  if (auto address = stored_addresses(r, server)) return address;
  if (r.method == "GET" && r.path.starts_with(kObjects)) {
    std::string key = r.path.substr(kObjects.size());
    std::optional<std::filesystem::path> file;
    {
      std::lock_guard lock(mutex);
      // An unknown object and a bad or expired address get the same 403.
      if (!objects.contains(key) || !address_valid(key, r.query)) {
        return Answer{.status = 403, .body = "signature does not match or has expired"};
      }
      file = store->object_path(key);
    }
    if (!file) return Answer{.status = 404, .body = "no such object"};
    return file_answer(r, *file, content_type_of(key));
  }
  if (r.method == "GET" && r.path.starts_with(kSharePage)) {
    // "/c/<token>" is the page, "/c/<token>/video" its player's source.
    std::string_view rest = std::string_view(r.path).substr(kSharePage.size());
    bool video = rest.ends_with("/video");
    // Cut off before the search for a slash, which would otherwise refuse every player address.
    if (video) rest.remove_suffix(std::string_view("/video").size());
    auto token = rest.find('/') == std::string_view::npos ? percent_decode(rest) : std::nullopt;
    std::string title;
    std::optional<std::filesystem::path> file;
    std::string key;
    if (token && !token->empty()) {
      std::lock_guard lock(mutex);
      auto share = shares.find(sha256_hex(*token));
      // An unknown token, an expired share, a deleted clip and a missing object all leave file
      // empty and so end in the same 404 page.
      if (share != shares.end() && share->second.expires_ms > now_ms()) {
        auto clip = clips.find(share->second.clip_id);
        if (clip != clips.end() && objects.contains(clip->second.storage_key)) {
          title = clip->second.title;
          key = clip->second.storage_key;
          file = store->object_path(key);
        }
      }
    }
    if (!file) return html_answer(404, missing_share_page());
    if (video) return file_answer(r, *file, content_type_of(key));
    // The token was decoded above and is encoded again for the player's address.
    return html_answer(
        200, share_page(title, std::string(kSharePage) + percent_encode(*token) + "/video"));
  }
  if (auto provider = segment_after(r.path, kSignIn)) {
    if (!provider_display_name(*provider)) return html_answer(404, unknown_provider_page());
    const std::string action = std::string(kSignIn) + percent_encode(*provider);
    if (r.method == "GET") {
      auto query = parse_form(r.query);
      // The state goes into the form, so the POST can bring it back and the ticket's link answers
      // the start this page was opened for, even if another came later.
      return html_answer(200, sign_in_form(*provider, action, query["state"], "", "", ""));
    }
    if (r.method != "POST") return std::nullopt;
    auto form = parse_form(r.body);
    std::string name(base::trim_whitespace(form["name"]));
    std::string email(base::trim_whitespace(form["email"]));
    if (name.empty()) {
      // The page comes back with the state and what was typed, so the user can correct the name
      // and go on with the same sign-in.
      return html_answer(400, sign_in_form(*provider, action, form["state"], name, email,
                                           "Enter a display name."));
    }
    std::lock_guard lock(mutex);
    // An empty e-mail is passed on as none, which makes the exchange answer that an e-mail is
    // required.
    auto minted =
        mint(*provider, email.empty() ? std::nullopt : std::optional(email), name, form["state"]);
    return html_answer(200, sign_in_done(*provider, minted.second));
  }
  return std::nullopt;
}

// A PUT to a signed upload address is written to a new file, bounded by
// what its intent announced; any other is refused before its body is read.
std::expected<BodySink, Answer> CloudModel::Model::sink_for(const FakeRequest& head) {
  constexpr std::string_view kHost = "/__uploads/";
  // The prefix can be cut without a check because the server was told to ask for paths under it
  // only.
  std::string_view key = std::string_view(head.path).substr(kHost.size());
  std::lock_guard lock(mutex);
  if (head.method == "PUT") {
    for (const auto& [id, upload] : uploads) {
      if (upload.key != key || head.query != "sig=" + upload.signature) continue;
      // The limit is the announced size but at most 4 GiB. A negative size must become 0 before
      // the cast: -1 as an unsigned 64-bit number would be the largest there is.
      auto bound = std::min<std::int64_t>(upload.request.size_bytes, kMaxUploadBytes);
      return BodySink{store->incoming_file(),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(bound, 0))};
    }
  }
  return std::unexpected(Answer{.status = 403, .body = "signature does not match"});
}

// Caller holds the mutex. Copies what is to last; access tokens, tickets, held routes, raw entries
// and test files are left out, so after a restart a client needs its refresh token to get a new
// access token.
SavedCloud CloudModel::Model::snapshot() const {
  SavedCloud out;
  for (const auto& [email, account] : accounts)
    out.accounts.push_back({account.user, account.password});
  for (const auto& [hash, email] : refresh_tokens) out.refresh_tokens.push_back({hash, email});
  // The lists are flattened to one row per link, each with its e-mail. Their order is kept, and
  // restore appends the rows in that order.
  for (const auto& [email, list] : links) {
    for (const auto& link : list) {
      out.links.push_back({email, link.provider, link.username, link.connected_at});
    }
  }
  for (const auto& [email, d] : deletions) {
    out.deletions.push_back({email, d.requested_at, d.delete_after});
  }
  for (const auto& [id, u] : uploads) {
    out.uploads.push_back({id, u.request, u.key, u.signature, u.user_id});
  }
  for (const auto& [key, o] : objects) out.objects.push_back({o.key, o.bytes, o.sha256});
  for (const auto& [id, clip] : clips) out.clips.push_back(clip);
  for (const auto& [hash, share] : shares) {
    out.shares.push_back({hash, share.id, share.clip_id,
                          json::TimeTuple::from_unix_millis(share.created_ms),
                          json::TimeTuple::from_unix_millis(share.expires_ms)});
  }
  return out;
}

// Called from the constructor before the server has a handler, so it takes no lock. The reverse of
// snapshot: a field added to one has to be added to the other, or it is lost at the next start.
void CloudModel::Model::restore(SavedCloud saved) {
  for (auto& a : saved.accounts) {
    // Copied first, because the user record that holds the e-mail is moved in the next statement.
    std::string email = a.user.email;
    accounts[email] = Account{std::move(a.user), std::move(a.password)};
  }
  for (auto& t : saved.refresh_tokens) refresh_tokens[t.sha256] = t.email;
  for (auto& l : saved.links) {
    links[l.email].push_back({std::move(l.provider), std::move(l.username), l.connected_at});
  }
  for (auto& d : saved.deletions) deletions[d.email] = {d.requested_at, d.delete_after};
  for (auto& u : saved.uploads) {
    uploads[u.upload_id] =
        Upload{std::move(u.request), std::move(u.key), std::move(u.signature), u.user_id};
  }
  for (auto& o : saved.objects) objects[o.key] = StoredObject{o.key, o.bytes, o.sha256};
  for (auto& c : saved.clips) clips[c.id.to_string()] = c;
  for (auto& s : saved.shares) {
    shares[s.token_sha256] =
        Share{s.id, s.clip_id, millis_of(s.created_at), millis_of(s.expires_at)};
  }
}

// Caller holds the mutex and has made sure there is a store. A failed save gives a warning and
// leaves the state in memory as it is.
void CloudModel::Model::save() {
  if (auto saved = store->save(snapshot()); !saved) {
    // The answer already went out; the next change tries again.
    fmt::print(stderr, "torvex-local-cloud: warning: {}\n", saved.error());
  }
}

}  // namespace torvex::fakes
