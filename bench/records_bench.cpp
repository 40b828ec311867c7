// Record writers and readers against nlohmann ordered_json (the peer, used
// here only): writing 10,000 `ClipRecord`s as one list, and reading a
// 10,000-clip `ClipResponse` list into records. Prints one line per case:
// "bench records_<case> ratio=<ours/peer> ours=<ns> peer=<ns>".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/records/cloud_clips.h"
#include "app/src/records/results_clips.h"
#include "bench/bench_data.h"
#include "bench/bench_report.h"
#include "core/src/json/uuid_text.h"

namespace {

using torvex::bench::Lcg;
using torvex::bench::uuid_text;

using nlohmann::ordered_json;
using torvex::json::TimeTuple;
using torvex::records::ClipRecord;
using torvex::records::ClipResponse;
using torvex::records::LibraryClip;

// Used by both generators, so the write and the read case each handle this many clips.
constexpr std::size_t kClips = 10'000;

// Picks a second within 2^25 (about 388 days) after a fixed start, then a random nanosecond. The
// total is near 1.8e18, which fits in a signed 64-bit count of nanoseconds.
TimeTuple time_of(Lcg& rng) {
  return TimeTuple::from_unix_nanos(static_cast<std::int64_t>(1'765'000'000 + rng.below(1u << 25)) *
                                        1'000'000'000 +
                                    static_cast<std::int64_t>(rng.below(1'000'000'000)));
}

// The generator starts from its default state and not from a clock, and the list is built once and
// given to both writers, so they serialise the same clips.
std::vector<ClipRecord> clip_records() {
  Lcg rng;
  std::vector<ClipRecord> out;
  out.reserve(kClips);
  for (std::size_t i = 0; i < kClips; ++i) {
    LibraryClip c;
    c.id = uuid_text(rng);
    // The quotes in the title, like the backslashes in the local path, make both writers do real
    // escaping work.
    c.title = fmt::format("Clip {} \"ace\"", i);
    c.source_name = "Counter-Strike 2";
    c.duration_seconds = static_cast<std::uint32_t>(5 + rng.below(120));
    c.size_bytes = rng.next() << 4;
    c.width = 1920;
    c.height = 1080;
    c.fps = 60;
    c.codec = "h264";
    c.container = "mp4";
    c.created_at = time_of(rng);
    c.updated_at = time_of(rng);
    c.starred = rng.below(2) == 0;
    c.tags = {"ranked", "clutch"};
    c.local_path = fmt::format("C:\\Users\\player\\Videos\\Torvexd\\clips\\{}.mp4", c.id);
    c.cloud_state = torvex::records::CloudState::Synced;
    // Half of the clips get the remote fields and half leave them empty, so the writers meet both
    // values and nulls.
    if (i % 2 == 0) {
      c.remote_clip_id = uuid_text(rng);
      c.remote_key = "library/" + c.id + ".mp4";
      c.share_expires_at = time_of(rng);
    }
    c.view_count = static_cast<std::uint32_t>(rng.below(1000));
    c.audio_track_labels = {"Game", "Microphone"};
    out.push_back(torvex::records::to_clip_record(c));
  }
  return out;
}

// An empty optional still becomes an explicit null. Dropping the key instead would make the peer's
// text differ from ours.
ordered_json opt(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The peer builds the same document key by key and dumps it.
std::string peer_write(const std::vector<ClipRecord>& clips) {
  // ordered_json keeps keys in insertion order, and register_all compares the two texts byte for
  // byte. The assignments below must therefore follow our writer's field order, and a new record
  // field has to be added here at the same place.
  ordered_json list = ordered_json::array();
  for (const auto& c : clips) {
    ordered_json j;
    j["id"] = c.id;
    j["title"] = c.title;
    j["source_name"] = c.source_name;
    j["duration_seconds"] = c.duration_seconds;
    j["size_bytes"] = c.size_bytes;
    j["width"] = c.width;
    j["height"] = c.height;
    j["fps"] = c.fps;
    j["codec"] = c.codec;
    j["container"] = c.container;
    j["created_at"] = c.created_at;
    j["updated_at"] = c.updated_at;
    j["starred"] = c.starred;
    j["tags"] = c.tags;
    j["local_path"] = opt(c.local_path);
    j["cloud_state"] = std::string(torvex::json::wire_text(c.cloud_state));
    j["remote_clip_id"] = opt(c.remote_clip_id);
    j["remote_key"] = opt(c.remote_key);
    j["share_url"] = opt(c.share_url);
    j["share_expires_at"] = opt(c.share_expires_at);
    j["view_count"] = c.view_count;
    j["thumb_path"] = opt(c.thumb_path);
    j["thumb_url"] = opt(c.thumb_url);
    j["audio_track_labels"] = c.audio_track_labels;
    list.push_back(std::move(j));
  }
  // Without an indent argument dump() writes compact JSON, the form our text is compared with.
  return list.dump();
}

// Formats the JSON by hand, so neither library under test produces the input that both of them
// read.
std::string clip_list_text() {
  Lcg rng;
  std::string out = "[";
  for (std::size_t i = 0; i < kClips; ++i) {
    const TimeTuple t = time_of(rng);
    if (i) out += ',';
    // Doubled braces are literal ones for fmt. Every third clip, from 0 on, has a null thumb_key,
    // 3,334 of the 10,000. The time is an array of nine numbers: year, day of the year, hour,
    // minute, second, nanosecond and three zeros for the offset.
    out += fmt::format(
        R"({{"id":"{}","user_id":"{}","storage_backend":"b2","storage_key":"library/u/{}.mp4",)"
        R"("thumb_key":{},"title":"Clip {}","game":"Counter-Strike 2","duration_s":{},)"
        R"("width":1920,"height":1080,"fps":60,"size_bytes":{},"visibility":"private",)"
        R"("created_at":[{},{},{},{},{},{},0,0,0]}})",
        uuid_text(rng), uuid_text(rng), i, i % 3 ? fmt::format("\"thumbs/{}.jpg\"", i) : "null", i,
        5 + rng.below(120), rng.next(), t.year, t.ordinal, t.hour, t.minute, t.second,
        t.nanosecond);
  }
  return out + "]";
}

// JSON has no UUID type, so the peer takes the string by reference, without a copy, and uses the
// torvex parser for it. Bad text throws, in line with how nlohmann reports a missing key or a
// wrong type.
torvex::base::Uuid peer_uuid(const ordered_json& j) {
  auto bytes = torvex::json::parse_uuid_text(j.get_ref<const std::string&>());
  if (!bytes) throw std::runtime_error(bytes.error());
  return torvex::base::Uuid{*bytes};
}

// The peer parses to its DOM, then extracts the same records.
std::vector<ClipResponse> peer_read(const std::string& text) {
  const ordered_json doc = ordered_json::parse(text);
  std::vector<ClipResponse> out;
  out.reserve(doc.size());
  for (const auto& j : doc) {
    ClipResponse c;
    c.id = peer_uuid(j.at("id"));
    c.user_id = peer_uuid(j.at("user_id"));
    const auto& backend = j.at("storage_backend").get_ref<const std::string&>();
    // Two-way choice: any text other than "b2" counts as R2. The generated list contains only
    // "b2"; the visibility below works the same way, with Private as the fallback.
    c.storage_backend =
        backend == "b2" ? torvex::records::StorageBackend::B2 : torvex::records::StorageBackend::R2;
    c.storage_key = j.at("storage_key").get<std::string>();
    // find() is used where at() would throw: a missing key and an explicit null both leave the
    // optional empty.
    if (auto it = j.find("thumb_key"); it != j.end() && !it->is_null()) {
      c.thumb_key = it->get<std::string>();
    }
    c.title = j.at("title").get<std::string>();
    if (auto it = j.find("game"); it != j.end() && !it->is_null()) c.game = it->get<std::string>();
    c.duration_s = j.at("duration_s").get<std::int32_t>();
    c.width = j.at("width").get<std::int32_t>();
    c.height = j.at("height").get<std::int32_t>();
    c.fps = j.at("fps").get<std::int32_t>();
    c.size_bytes = j.at("size_bytes").get<std::int64_t>();
    c.visibility = j.at("visibility").get_ref<const std::string&>() == "shared"
                       ? torvex::records::ClipVisibility::Shared
                       : torvex::records::ClipVisibility::Private;
    const auto& t = j.at("created_at");
    // Reads by position, so the nine indexes must follow the order in which clip_list_text writes
    // them.
    c.created_at = TimeTuple{
        t.at(0).get<std::int32_t>(), t.at(1).get<std::uint16_t>(), t.at(2).get<std::uint8_t>(),
        t.at(3).get<std::uint8_t>(), t.at(4).get<std::uint8_t>(),  t.at(5).get<std::uint32_t>(),
        t.at(6).get<std::int8_t>(),  t.at(7).get<std::int8_t>(),   t.at(8).get<std::int8_t>()};
    out.push_back(std::move(c));
  }
  return out;
}

void register_all() {
  // Function-level statics are built on the first call and live until the program ends. The
  // benchmark lambdas run after this function has returned and can use them without capturing.
  static const std::vector<ClipRecord> records = clip_records();
  static const std::string list = clip_list_text();
  // Both sides must agree before their speed means anything.
  auto ours_text = torvex::json::to_text(records);
  auto ours_list = torvex::json::from_text<std::vector<ClipResponse>>(list);
  // Each result is tested before it is dereferenced. The write side must match as exact text and
  // the read side as equal records; otherwise the program exits with 1 and prints no timings.
  if (!ours_text || *ours_text != peer_write(records) || !ours_list ||
      *ours_list != peer_read(list)) {
    std::fprintf(stderr, "records bench: ours and peer disagree\n");
    std::exit(1);
  }

  // Each benchmark is repeated five times, with at least 0.2 seconds per repetition. In the names,
  // the part before the slash is the case and the part after it the side, which lets the two
  // halves be paired.
  auto reg = [](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->MinTime(0.2)
        ->Repetitions(5)
        ->Unit(benchmark::kNanosecond);
  };
  reg("records_clip_record_write/ours", [](benchmark::State& s) {
    for (auto _ : s) {
      auto out = torvex::json::to_text(records);
      // Makes the compiler treat the result as used; otherwise it could drop the work being timed.
      benchmark::DoNotOptimize(out);
    }
  });
  reg("records_clip_record_write/peer", [](benchmark::State& s) {
    for (auto _ : s) {
      auto out = peer_write(records);
      benchmark::DoNotOptimize(out);
    }
  });
  reg("records_clip_list_read/ours", [](benchmark::State& s) {
    for (auto _ : s) {
      auto out = torvex::json::from_text<std::vector<ClipResponse>>(list);
      // Our reader reports errors by value, so they have to be checked here; the peer's version
      // throws instead.
      if (!out) s.SkipWithError(out.error().c_str());
      benchmark::DoNotOptimize(out);
    }
  });
  reg("records_clip_list_read/peer", [](benchmark::State& s) {
    for (auto _ : s) {
      auto out = peer_read(list);
      benchmark::DoNotOptimize(out);
    }
  });
}

}  // namespace

// register_all is handed over as a callback. It builds the data, checks that both sides agree and
// registers the four benchmarks when it is called.
int main(int argc, char** argv) { return torvex::bench::run_pairs(argc, argv, register_all); }
