// JSON core against nlohmann-json (the peer, used here only) on the same
// documents: parse to a DOM, compact write, indented write. Prints one line
// per case: "bench json_<case>_<op> ratio=<ours/peer> ours=<ns> peer=<ns>".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_data.h"
#include "bench/bench_report.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"

namespace {

using torvex::bench::Lcg;
using torvex::bench::uuid_text;

using torvex::json::Value;

// Nine integers in a fixed order. The braced list is evaluated from left to right, so the random
// draws also happen in that order, and moving an element changes the generated text. The second
// element adds 1 to its draw and so starts at 1 instead of 0.
Value time_tuple(Lcg& rng) {
  Value t = Value::array();
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{
           2026, 1 + rng.below(365), rng.below(24), rng.below(60), rng.below(60),
           rng.below(1'000'000'000), 0ull, 0ull, 0ull}) {
    t.push_back(Value(v));
  }
  return t;
}

// A settings file: nested sections, mixed kinds, about 3 KiB.
std::string settings_document() {
  Lcg rng;
  Value root;
  // Each section reference is finished with before its parent gains another key, so the code does
  // not depend on whether adding a key moves the existing members. Keep that order when adding
  // settings.
  Value& general = root["general"];
  general["launchOnStartup"] = true;
  general["startMinimized"] = false;
  general["closeToTray"] = true;
  general["language"] = "en-US";
  general["theme"] = "dark";
  general["notifications"] = true;
  general["clipsFolder"] = "C:\\Users\\player\\Videos\\Torvexd\\clips";
  general["lastSeenVersion"] = "0.8.0";
  Value& rec = root["recording"];
  rec["encoder"] = "nvenc";
  rec["codec"] = "hevc";
  rec["storageMode"] = "ram";
  rec["captureMethod"] = "auto";
  rec["replayBufferSeconds"] = 120;
  rec["fps"] = 60;
  rec["bitrateKbps"] = 45000;
  rec["resolutionScale"] = 1.0;
  rec["outputWidth"] = 2560;
  rec["outputHeight"] = 1440;
  rec["showCursor"] = true;
  rec["hdr"] = false;
  Value& audio = rec["audio"];
  audio["mode"] = "split";
  audio["track_layout"] = "separate";
  audio["system_volume"] = 0.85;
  audio["mic_volume"] = 1.25;
  audio["noise_suppression"] = true;
  Value& mic = audio["microphone"];
  mic["device_id"] = "{0.0.1.00000000}.{4f3c2a10-8b7e-4d6a-9c21-5e0f7a3b1d44}";
  mic["enabled"] = true;
  mic["gain_db"] = -3.5;
  mic["push_to_talk"] = Value();
  Value apps = Value::array();
  for (const char* name : {"game.exe", "voice-chat.exe", "music-player.exe", "browser.exe"}) {
    Value a;
    a["process_name"] = name;
    // Steps of a hundredth from 0.50 to 0.99: a draw of 37 gives 0.87. Most of these have no exact
    // binary form, which makes number reading and writing do real work.
    a["volume"] = 0.5 + static_cast<double>(rng.below(50)) / 100.0;
    a["muted"] = rng.below(2) == 0;
    a["track"] = static_cast<std::uint64_t>(rng.below(4));
    apps.push_back(std::move(a));
  }
  audio["applications"] = std::move(apps);
  Value& hotkeys = root["hotkeys"];
  for (const char* k : {"saveClip", "toggleRecording", "screenshot", "markMoment", "openLibrary"}) {
    Value h;
    // A string of one letter, from A for a draw of 0 to Z for a draw of 25.
    h["keys"] =
        Value::Array{Value("Ctrl"), Value("Alt"), Value(std::string(1, 'A' + rng.below(26)))};
    h["enabled"] = true;
    hotkeys[k] = std::move(h);
  }
  Value& cloud = root["cloud"];
  cloud["autoUpload"] = false;
  cloud["uploadOnMetered"] = false;
  cloud["maxConcurrentUploads"] = 2;
  cloud["apiBase"] = "https://api.example.invalid/v1";
  cloud["lastSync"] = time_tuple(rng);
  Value games = Value::array();
  for (int i = 0; i < 8; ++i) {
    Value g;
    g["name"] = fmt::format("Custom Game {}", i);
    g["executable"] = fmt::format("D:\\Games\\Custom{}\\bin\\game{}.exe", i, i);
    // Games 0, 3 and 6 come out disabled, the other five enabled.
    g["enabled"] = i % 3 != 0;
    g["addedAt"] = time_tuple(rng);
    games.push_back(std::move(g));
  }
  root["customGames"] = std::move(games);
  Value& wm = root["watermark"];
  wm["enabled"] = true;
  wm["position"] = "bottom-right";
  wm["opacity"] = 0.6;
  wm["scale"] = 0.25;
  wm["imagePath"] = Value();
  return torvex::json::write(root, torvex::json::Style::Indented);
}

// Clip-like records, about 1 MiB in all.
std::string clips_document() {
  Lcg rng;
  static constexpr const char* kGames[] = {"Skyreach", "Iron Tide", "Lumen Drift", "Hollow Forge",
                                           "Quiet Orbit"};
  static constexpr const char* kTags[] = {"ace", "clutch", "funny", "fail", "speedrun", "boss"};
  Value clips = Value::array();
  std::size_t bytes = 0;
  // The size decides the number of records, not a fixed count. The loop stops after the first
  // record that brings the sum to 1,048,576 bytes, so the overshoot is less than one record.
  for (int i = 0; bytes < (1u << 20); ++i) {
    Value c;
    const char* game = kGames[rng.below(5)];
    c["id"] = uuid_text(rng);
    c["title"] = fmt::format("{} - highlight {}", game, i);
    c["game"] = game;
    c["file_path"] =
        fmt::format("C:\\Users\\player\\Videos\\Torvexd\\clips\\{}\\clip_{:06}.mp4", game, i);
    c["thumbnail_path"] =
        rng.below(4) == 0 ? Value() : Value(fmt::format("C:\\thumbs\\clip_{:06}.png", i));
    c["created_at"] = time_tuple(rng);
    c["duration_ms"] = static_cast<std::uint64_t>(5000 + rng.below(120000));
    c["size_bytes"] = static_cast<std::uint64_t>(rng.next() * 1000);
    c["width"] = 1920;
    c["height"] = 1080;
    c["fps"] = 59.94;
    c["bitrate_kbps"] = static_cast<std::uint64_t>(20000 + rng.below(30000));
    c["codec"] = rng.below(2) ? "h264" : "hevc";
    c["encoder"] = "nvenc";
    c["favorite"] = rng.below(5) == 0;
    c["cloud_state"] = rng.below(3) == 0 ? "synced" : "none";
    // Drawn separately from cloud_state, so a record marked "none" can still carry an id. The
    // benchmark needs varied kinds of values, not consistent records.
    c["cloud_id"] = rng.below(3) == 0 ? Value(uuid_text(rng)) : Value();
    Value tags = Value::array();
    // The count is drawn once, in the loop's initialiser, and is 0 to 3. Tags may repeat, and a
    // count of 0 still leaves an empty array in the record.
    for (std::uint64_t t = 0, n = rng.below(4); t < n; ++t) tags.push_back(kTags[rng.below(6)]);
    c["tags"] = std::move(tags);
    c["audio_track_labels"] = Value::Array{Value("System"), Value("Microphone")};
    // Division by 64 gives fractions a double holds exactly: 37 becomes 0.578125.
    c["volume"] = static_cast<double>(rng.below(100)) / 64.0;
    c["trimmed"] = rng.below(2) == 0;
    // The cast to signed comes before the subtraction, since an unsigned result below zero would
    // wrap. The range is -500 to 499: a draw of 120 gives -380.
    c["start_offset_ms"] = static_cast<std::int64_t>(rng.below(1000)) - 500;
    c["note"] = Value();
    c["version"] = 3;
    // Writes the record once just to learn its length; the extra 1 stands for the comma between
    // records.
    bytes += torvex::json::write(c).size() + 1;
    clips.push_back(std::move(c));
  }
  return torvex::json::write(clips);
}

// Texts full of escapes and non-ASCII, about 256 KiB.
std::string strings_document() {
  Lcg rng;
  // These pieces are JSON source, not decoded text: the doubled backslashes leave one in the
  // document, so the parser meets real escapes. The text is joined by hand because a writer would
  // choose its own escapes. Each piece must be valid inside a JSON string, with both halves of a
  // surrogate pair in the same piece.
  static constexpr const char* kPieces[] = {
      "plain words ",
      "tab\\there ",
      "line\\nbreak ",
      "quote \\\"this\\\" ",
      "back\\\\slash ",
      "slash\\/ ",
      "\\u0001ctl ",
      "caf\xc3\xa9 ",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ",
      "\xf0\x9f\x8e\xae game ",
      "\\u00e9t\\u00e9 ",
      "\\ud83c\\udfae pad ",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
      "\xce\xb1\xce\xb2\xce\xb3 ",
  };
  std::string out = "[";
  while (out.size() < (256u << 10)) {
    // A length above 1 means that a string already follows the opening bracket, so the first one
    // gets no comma.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    // 4 to 15 pieces per string. The 14 must match the length of kPieces when pieces are added or
    // removed.
    for (std::uint64_t i = 0, n = 4 + rng.below(12); i < n; ++i) out += kPieces[rng.below(14)];
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

struct Doc {
  const char* name;
  std::string text;
};

// Built on the first call and kept until the program exits. The registered benchmarks hold
// references to these texts, so the vector must not be changed once registration has begun.
std::vector<Doc>& documents() {
  static std::vector<Doc> docs = {{"settings", settings_document()},
                                  {"clips", clips_document()},
                                  {"strings", strings_document()}};
  return docs;
}

// Registers 18 benchmarks: three documents, three operations, two sides. Each name ends in /ours
// or /peer after a shared stem, such as json_clips_parse/ours and json_clips_parse/peer.
void register_all() {
  constexpr double kMinTime = 0.1;
  constexpr int kRepetitions = 5;
  for (const Doc& d : documents()) {
    const std::string& text = d.text;
    auto reg = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark(name.c_str(), fn)
          ->MinTime(kMinTime)
          ->Repetitions(kRepetitions)
          ->Unit(benchmark::kNanosecond);
    };
    const std::string base = fmt::format("json_{}_", d.name);
    reg(base + "parse/ours", [&text](benchmark::State& s) {
      for (auto _ : s) {
        auto v = torvex::json::parse(text);
        if (!v) s.SkipWithError(v.error().c_str());
        // Keeps the compiler from dropping a parse whose result nothing else reads.
        benchmark::DoNotOptimize(v);
      }
    });
    reg(base + "parse/peer", [&text](benchmark::State& s) {
      for (auto _ : s) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
      }
    });
    // An indent of -1 makes nlohmann's dump write compact text; 2 puts each member on its own
    // line, indented by two spaces a level.
    for (auto [op, ours_style, indent] :
         {std::tuple{"write_compact", torvex::json::Style::Compact, -1},
          std::tuple{"write_indented", torvex::json::Style::Indented, 2}}) {
      // The style is copied because the lambda runs after this loop has ended, while the text can
      // be held by reference as it lives in the static documents.
      reg(base + op + "/ours", [&text, style = ours_style](benchmark::State& s) {
        // Parsed before the timed loop, so only the writing is measured; the peer below does the
        // same with its own DOM.
        const Value v = *torvex::json::parse(text);
        for (auto _ : s) {
          auto out = torvex::json::write(v, style);
          benchmark::DoNotOptimize(out);
        }
      });
      reg(base + op + "/peer", [&text, indent = indent](benchmark::State& s) {
        const auto v = nlohmann::json::parse(text);
        for (auto _ : s) {
          auto out = v.dump(indent);
          benchmark::DoNotOptimize(out);
        }
      });
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return torvex::bench::run_pairs(argc, argv, register_all); }
