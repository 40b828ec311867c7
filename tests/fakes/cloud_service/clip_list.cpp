/*
 * Lists and deletes the clips of one account's cloud library, drawn from two sources: the
 * committed clips the caller passes in and the raw JSON texts kept here. A listing writes the
 * account's committed clips first and the raw texts after them, unparsed. A delete looks in the
 * same order and changes the caller's map in place.
 */
#include "tests/fakes/cloud_service/clip_list.h"

#include <utility>

#include "core/src/json/codec.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/uuid_text.h"
#include "core/src/json/value.h"

namespace torvex::fakes {

namespace {

constexpr std::string_view kList = "/v1/me/clips";
constexpr std::string_view kClip = "/v1/clips/";

// The id of a raw entry, when it has one as text.
std::optional<std::string> entry_id(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed || parsed->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* id = parsed->find("id");
  if (!id || id->kind() != json::Kind::String) return std::nullopt;
  return id->as_string();
}

}  // namespace

bool CloudClipList::handles(const FakeRequest& r) {
  if (r.method == "GET" && r.path == kList) return true;
  // "/v1/clips/<id>" alone: the playback, thumbnail and share routes go on.
  if (r.method != "DELETE" || !r.path.starts_with(kClip)) return false;
  std::string_view id = std::string_view(r.path).substr(kClip.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

void CloudClipList::add_entry(std::string raw_json) { entries_.push_back(std::move(raw_json)); }

void CloudClipList::clear_entries() { entries_.clear(); }

Answer CloudClipList::answer(const FakeRequest& r, Committed& committed,
                             const records::UserResponse& user) {
  // Raw entries carry no owner check and show up for whichever account asks; only committed clips
  // are filtered.
  auto own = [&](const records::ClipResponse& clip) { return clip.user_id == user.id; };
  if (r.method == "GET") {
    std::string body = "[";
    for (const auto& [id, clip] : committed) {
      if (!own(clip)) continue;
      // More than the opening bracket means an entry came before, so the comma is right across
      // both loops and an empty library stays "[]".
      if (body.size() > 1) body += ",";
      body += *json::to_text(clip);
    }
    for (const auto& raw : entries_) {
      if (body.size() > 1) body += ",";
      body += raw;
    }
    body += "]";
    return json_answer(200, std::move(body));
  }
  const std::string id = r.path.substr(kClip.size());
  std::optional<records::ClipResponse> removed;
  // A clip of another account is treated like one that does not exist, and the search goes on
  // among the raw entries.
  if (auto found = committed.find(id); found != committed.end() && own(found->second)) {
    removed = std::move(found->second);
    committed.erase(found);
  } else {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // An entry without a readable id yields nullopt, which equals no string, so it is passed
      // over and stays listed.
      if (entry_id(*it) != id) continue;
      if (auto clip = json::from_text<records::ClipResponse>(*it)) removed = std::move(*clip);
      entries_.erase(it);
      break;
    }
  }
  if (!removed) return json_answer(404, R"({"error":"clip not found"})");
  // Counted after the removal, so the answer gives what is left.
  std::uint64_t count = entries_.size();
  for (const auto& [key, clip] : committed) count += own(clip);
  std::string body = "{\"clip\":" + *json::to_text(*removed) +
                     ",\"cloud_clip_count\":" + std::to_string(count) +
                     ",\"cloud_bytes_used\":" + std::to_string(user.bytes_used) + "}";
  return json_answer(200, std::move(body));
}

}  // namespace torvex::fakes
