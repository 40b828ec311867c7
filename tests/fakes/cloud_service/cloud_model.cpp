#include "tests/fakes/cloud_service/cloud_model.h"

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <ranges>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_clips.h"
#include "app/src/records/rfc3339.h"
#include "core/src/base/uuid.h"
#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/uuid_text.h"
#include "core/src/json/writer.h"
#include "tests/fakes/cloud_service/clip_list.h"

namespace torvex::fakes {

namespace {

constexpr auto kAccessLifetime = std::chrono::minutes(15);

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer error_answer(int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_escaped(body, message);
  body += "}";
  return json_answer(status, std::move(body));
}

template <typename T>
std::expected<T, Answer> read_body(const FakeRequest& request) {
  auto parsed = json::from_text<T>(request.body);
  if (!parsed) return std::unexpected(error_answer(400, "invalid request: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace

struct FakeCloud::Model {
  struct Account {
    records::UserResponse user;
    std::string password;
  };
  std::mutex mutex;
  std::map<std::string, Account, std::less<>> accounts;            // by e-mail
  std::map<std::string, std::string, std::less<>> access_tokens;   // token -> e-mail
  std::map<std::string, std::string, std::less<>> refresh_tokens;  // live token -> e-mail
  std::mt19937_64 random{std::random_device{}()};
  std::vector<std::pair<std::string, std::string>> held_routes;  // method, path
  bool share_already_committed = false;
  std::string releases_dir;  // served under /releases/
  // Browser flows: the last start and the tickets minted for it.
  struct Ticket {
    std::string provider;
    std::optional<std::string> email;
    std::optional<std::string> username;
  };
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
    records::UploadIntentRequest request;
    std::string key;
    std::string signature;
    base::Uuid user_id;
  };
  std::map<std::string, Upload, std::less<>> uploads;               // by upload id
  std::map<std::string, StoredObject, std::less<>> objects;         // by key
  std::map<std::string, records::ClipResponse, std::less<>> clips;  // by clip id

  std::optional<Answer> upload_routes(const FakeRequest& r, FakeServer& server);

  // Shares of committed clips, by token.
  struct Share {
    base::Uuid id;
    std::string clip_id;
  };
  std::map<std::string, Share, std::less<>> shares;
  std::optional<Answer> share_routes(const FakeRequest& r);

  // The account's cloud library: committed clips and listed entries.
  CloudClipList listed;
  ClipFileHost clip_files;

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
    return account == accounts.end() ? nullptr : &account->second;
  }

  // Caller holds the mutex.
  Answer connections(const Account& account) {
    std::string body = "{\"has_password\":";
    body += account.password.empty() ? "false" : "true";
    body += ",\"accounts\":[";
    bool first = true;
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
                                           std::optional<std::string> username) {
    std::string ticket = token("tk");
    tickets[ticket] = Ticket{std::move(provider), std::move(email), std::move(username)};
    return {ticket, "torvex://auth/callback?ticket=" + ticket + "&state=" + last_state};
  }

  Answer start_answer(const FakeRequest& r, FakeServer& server, std::string_view provider) {
    std::string state;
    for (auto piece : std::views::split(std::string_view(r.query), '&')) {
      std::string_view pair(piece.begin(), piece.end());
      if (pair.starts_with("state=")) state = std::string(pair.substr(6));
    }
    last_state = state;
    std::string body = "{\"authorization_url\":";
    json::append_escaped(body, server.url("/__fake/cloud/browser/" + std::string(provider)));
    body += "}";
    return json_answer(200, std::move(body));
  }

  std::string token(std::string_view kind) {
    return fmt::format("{}_{:016x}{:016x}", kind, random(), random());
  }

  void add_account(std::string_view email, std::string_view password, std::int64_t bytes_used) {
    Account a;
    a.user.id = base::uuid_v7();
    a.user.email = std::string(email);
    a.user.bytes_used = bytes_used;
    a.user.created_at = json::TimeTuple::from_unix_millis(now_ms());
    a.password = std::string(password);
    accounts[std::string(email)] = std::move(a);
  }

  // AuthResponse has no writer in the program (it carries both tokens), so
  // its body is put together here. Caller holds the mutex.
  Answer issue(const Account& account) {
    std::string access = token("at");
    std::string refresh = token("rt");
    access_tokens[access] = account.user.email;
    refresh_tokens[refresh] = account.user.email;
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

std::optional<Answer> FakeCloud::Model::handle(const FakeRequest& r, FakeServer& server) {
  auto out = answer(r, server);
  std::lock_guard lock(mutex);
  for (const auto& [method, path] : held_routes) {
    if (out && method == r.method && path == r.path) out->hold = true;
  }
  return out;
}

std::optional<Answer> FakeCloud::Model::answer(const FakeRequest& r, FakeServer& server) {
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
      if (found != accounts.end()) return error_answer(409, "email already registered");
      add_account(body->email, body->password, 0);
      return issue(accounts.at(body->email));
    }
    if (found == accounts.end() || found->second.password != body->password) {
      return error_answer(401, "invalid email or password");
    }
    return issue(found->second);
  }
  if (route("POST", "/v1/auth/refresh") || route("POST", "/v1/auth/logout")) {
    auto body = read_body<records::RefreshRequest>(r);
    if (!body) return body.error();
    std::lock_guard lock(mutex);
    auto found = refresh_tokens.find(body->refresh_token);
    if (r.path == "/v1/auth/logout") {
      if (found != refresh_tokens.end()) refresh_tokens.erase(found);
      Answer done;
      done.status = 204;
      return done;
    }
    if (found == refresh_tokens.end()) return error_answer(401, "invalid refresh token");
    std::string email = found->second;
    // Rotation: the token just used is spent.
    refresh_tokens.erase(found);
    auto account = accounts.find(email);
    if (account == accounts.end()) return error_answer(401, "invalid refresh token");
    return issue(account->second);
  }
  if (route("GET", "/v1/me")) {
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
      std::lock_guard lock(mutex);
      dir = releases_dir;
    }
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
    if (!email) return error_answer(400, "email is required");
    tickets.erase(ticket);
    if (!accounts.contains(*email)) add_account(*email, "", 0);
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
  if (auto file = clip_files.route(r, server, [this](const FakeRequest& req) {
        std::lock_guard lock(mutex);
        const Account* account = bearer_account(req);
        return account ? std::optional(account->user.id) : std::nullopt;
      })) {
    return file;
  }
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
        if (ticket == tickets.end() || ticket->second.provider != *provider) {
          return error_answer(400, "invalid request: unknown ticket");
        }
        auto& list = links[email];
        std::erase_if(list, [&](const Link& l) { return l.provider == *provider; });
        list.push_back(
            {*provider, ticket->second.username, json::TimeTuple::from_unix_millis(now_ms())});
        tickets.erase(ticket);
        return connections(*account);
      }
    }
    if (r.method == "DELETE") {
      if (auto provider = provider_of("/v1/me/connections/", "")) {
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
      deletions[email] = {json::TimeTuple::from_unix_millis(now),
                          json::TimeTuple::from_unix_millis(now + 30LL * 24 * 3600 * 1000)};
      return json_answer(200, "{\"account\":" + account_status(*account) + "}");
    }
    if (route("DELETE", "/v1/me/account/deletion")) {
      deletions.erase(email);
      return json_answer(200, "{\"account\":" + account_status(*account) + "}");
    }
  }

  // Controls for shell checks.
  if (r.method == "GET" && r.path == "/__fake/cloud/objects") {
    std::string lines;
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
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const json::Value* v = parsed->find(key);
      if (!v || v->kind() != json::Kind::String) return std::nullopt;
      return v->as_string();
    };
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
      releases_dir = *dir;
      return ok();
    }
    if (what == "ticket") {
      // A single-use ticket for the last start, and the callback link the
      // service's page would open.
      auto provider = text("provider");
      if (!provider) return error_answer(400, "\"provider\" is required");
      std::lock_guard lock(mutex);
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
      if (path) {
        std::ifstream in(*path, std::ios::binary);
        if (!in) return error_answer(400, "cannot read \"path\"");
        file.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else if (bytes && *bytes > 0) {
        file.generated = static_cast<std::uint64_t>(*bytes);
      }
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
      if (!method || !path || !status || *status < 100 || *status > 999) {
        return error_answer(400, "\"method\", \"path\" and \"status\" (100 to 999) are required");
      }
      Rule rule{*method,
                *path,
                {json_answer(static_cast<int>(*status), text("body").value_or(""))},
                true};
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
// ("/__uploads/<key>?sig=…"); the PUT stores the byte count; the completion
// commits when the announced size arrived.
std::optional<Answer> FakeCloud::Model::upload_routes(const FakeRequest& r, FakeServer& server) {
  constexpr std::string_view kHost = "/__uploads/";
  if (r.method == "PUT" && r.path.starts_with(kHost)) {
    std::string key = r.path.substr(kHost.size());
    std::lock_guard lock(mutex);
    for (const auto& [id, upload] : uploads) {
      if (upload.key == key && r.query == "sig=" + upload.signature) {
        objects[key] = r.discarded ? StoredObject{key, r.discarded->bytes, r.discarded->sha256}
                                   : StoredObject{key, r.body.size(), sha256_hex(r.body)};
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
    Upload upload{*body, {}, token("sig"), account->user.id};
    auto upload_id = base::uuid_v7();
    bool thumbnail = body->kind == records::UploadKind::Thumbnail;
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
    intent.already_committed = share && share_already_committed;
    intent.expires_at = json::TimeTuple::from_unix_millis(now_ms() + 3'600'000);
    intent.max_bytes = 4'294'967'296;
    uploads.emplace(upload_id.to_string(), std::move(upload));
    return json_answer(201, *json::to_text(intent));
  }
  constexpr std::string_view kPrefix = "/v1/uploads/";
  constexpr std::string_view kSuffix = "/complete";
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
  if (received == objects.end() ||
      received->second.bytes != static_cast<std::uint64_t>(upload.request.size_bytes)) {
    done.status = records::UploadStatus::Failed;
    done.failure_reason = "upload bytes missing";
  } else if (upload.request.kind == records::UploadKind::Thumbnail) {
    auto& clip = clips.at(upload.request.clip_id->to_string());
    clip.thumb_key = upload.key;
    done.status = records::UploadStatus::Committed;
    done.clip = clip;
  } else {
    records::ClipResponse clip;
    clip.id = upload.request.clip_id.value_or(base::uuid_v7());
    clip.user_id = upload.user_id;
    clip.storage_backend = records::StorageBackend::B2;
    clip.storage_key = upload.key;
    clip.title = upload.request.title.value_or("");
    clip.game = upload.request.game;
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
  if (auto parsed = json::parse_uuid_text(id)) done.upload_id = base::Uuid{*parsed};
  return json_answer(200, *json::to_text(done));
}

// POST /v1/clips/<id>/shares makes a share of a committed clip, valid for
// seven days (its times as RFC 3339 text); DELETE /v1/shares/<token> ends
// one, 404 for a token it does not know.
std::optional<Answer> FakeCloud::Model::share_routes(const FakeRequest& r) {
  constexpr std::string_view kClips = "/v1/clips/";
  constexpr std::string_view kShares = "/shares";
  constexpr std::string_view kShare = "/v1/shares/";
  const bool create = r.method == "POST" && r.path.starts_with(kClips) && r.path.ends_with(kShares);
  const bool remove = r.method == "DELETE" && r.path.starts_with(kShare);
  if (!create && !remove) return std::nullopt;
  std::lock_guard lock(mutex);
  if (!bearer_account(r)) return error_answer(401, "invalid or expired access token");
  if (remove) {
    auto found = shares.find(std::string_view(r.path).substr(kShare.size()));
    if (found == shares.end()) return error_answer(404, "share not found");
    std::string body = "{\"token\":";
    json::append_escaped(body, found->first);
    body += ",\"clip_id\":";
    json::append_escaped(body, found->second.clip_id);
    body += "}";
    shares.erase(found);
    return json_answer(200, std::move(body));
  }
  std::string clip_id =
      r.path.substr(kClips.size(), r.path.size() - kClips.size() - kShares.size());
  if (!clips.contains(clip_id)) return error_answer(404, "clip not found");
  Share share{base::uuid_v7(), clip_id};
  std::string token = this->token("sh");
  auto now = now_ms();
  std::string body =
      "{\"id\":\"" + share.id.to_string() + "\",\"clip_id\":\"" + clip_id + "\",\"token\":";
  json::append_escaped(body, token);
  body += ",\"sidecar_key\":\"shares/" + clip_id + ".json\",\"created_at\":\"" +
          records::format_timestamp_text(json::TimeTuple::from_unix_millis(now)) +
          "\",\"expires_at\":\"" +
          records::format_timestamp_text(
              json::TimeTuple::from_unix_millis(now + 7ll * 24 * 3'600'000)) +
          "\",\"view_count\":0}";
  shares.emplace(std::move(token), std::move(share));
  return json_answer(201, std::move(body));
}

FakeCloud::FakeCloud(FakeServer& server) : server_(server), model_(std::make_shared<Model>()) {
  server_.set_handler(
      [model = model_, &server](const FakeRequest& r) { return model->handle(r, server); });
}

FakeCloud::~FakeCloud() { server_.set_handler(nullptr); }

void FakeCloud::create_account(std::string_view email, std::string_view password,
                               std::int64_t bytes_used) {
  std::lock_guard lock(model_->mutex);
  model_->add_account(email, password, bytes_used);
}

bool FakeCloud::expire_access_token(std::string_view access_token) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->access_tokens.find(access_token);
  if (found == model_->access_tokens.end()) return false;
  model_->access_tokens.erase(found);
  return true;
}

bool FakeCloud::set_bytes_used(std::string_view email, std::int64_t bytes_used) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->accounts.find(email);
  if (found == model_->accounts.end()) return false;
  found->second.user.bytes_used = bytes_used;
  return true;
}

std::optional<FakeCloud::Session> FakeCloud::issue_session(std::string_view email) {
  std::lock_guard lock(model_->mutex);
  auto found = model_->accounts.find(email);
  if (found == model_->accounts.end()) return std::nullopt;
  Session s{found->second.user, model_->token("at"), model_->token("rt")};
  model_->access_tokens[s.access_token] = std::string(email);
  model_->refresh_tokens[s.refresh_token] = std::string(email);
  return s;
}

bool FakeCloud::refresh_token_live(std::string_view refresh_token) {
  std::lock_guard lock(model_->mutex);
  return model_->refresh_tokens.contains(refresh_token);
}

void FakeCloud::hold(std::string_view method, std::string_view path, bool on) {
  std::lock_guard lock(model_->mutex);
  auto& routes = model_->held_routes;
  std::pair<std::string, std::string> route{std::string(method), std::string(path)};
  std::erase(routes, route);
  if (on) routes.push_back(std::move(route));
}

void FakeCloud::list_cloud_clip(std::string raw_json) {
  std::lock_guard lock(model_->mutex);
  model_->listed.add_entry(std::move(raw_json));
}

void FakeCloud::clear_listed_cloud_clips() {
  std::lock_guard lock(model_->mutex);
  model_->listed.clear_entries();
}

void FakeCloud::share_intents_already_committed(bool on) {
  std::lock_guard lock(model_->mutex);
  model_->share_already_committed = on;
}

void FakeCloud::answer_status(std::string_view method, std::string_view path, int status,
                              std::string body) {
  server_.script(
      Rule{std::string(method), std::string(path), {json_answer(status, std::move(body))}, true});
}

}  // namespace torvex::fakes

namespace torvex::fakes {

FakeCloud::Minted FakeCloud::mint_ticket(std::string_view provider,
                                         std::optional<std::string> email,
                                         std::optional<std::string> username) {
  std::lock_guard lock(model_->mutex);
  auto [ticket, link] = model_->mint(std::string(provider), std::move(email), std::move(username));
  return {ticket, link};
}

std::vector<FakeCloud::StoredObject> FakeCloud::stored_objects() const {
  return model_->stored_objects();
}

void FakeCloud::put_clip_file(std::string_view remote_clip_id, ClipFile file) {
  model_->clip_files.put(remote_clip_id, std::move(file));
}

std::string FakeCloud::last_state() {
  std::lock_guard lock(model_->mutex);
  return model_->last_state;
}

}  // namespace torvex::fakes
