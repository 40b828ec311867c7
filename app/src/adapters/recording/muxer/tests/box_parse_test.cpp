/*
 * Checks the code that reads MP4 boxes back: strict parsing of a single box and its children, the
 * scan of a file's top level, loading the moov box, the search for HEVC configuration data and the
 * reading of edit lists. Inputs are either small boxes built by hand, whose size fields may lie,
 * or whole files from the synthetic fixture, some of them damaged afterwards. Failures are
 * compared by their full message, so a change of wording breaks these tests.
 */
#include "app/src/adapters/recording/muxer/box_parse.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/moov_read.h"
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::TempHome;

// The size written in the header is independent of the number of bytes produced, which is how
// truncated and oversized boxes are made. The total must be at least 8, or the resize would cut
// the header itself.
Bytes box(std::string_view type, std::uint32_t size_field, std::size_t total) {
  Bytes b;
  put_u32(b, size_field);
  put_fourcc(b, type);
  b.resize(total, 0);
  return b;
}

std::string error_of(const MuxResult<auto>& r) { return r ? "ok" : r.error().display(); }

TEST(BoxParse, WholeBoxAndChildSizes) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string whole;  // parse_whole_box
  };
  // The size field must equal the buffer length exactly. A size of 1, which announces a 64-bit
  // size, is refused here.
  const std::vector<Case> cases = {
      {"size 12 of 12", box("free", 12, 12), "ok"},
      {"size 16 of 12", box("free", 16, 12),
       "invalid MP4 video metadata: unsupported MP4 box size"},
      {"size 1 of 12", box("free", 1, 12), "invalid MP4 video metadata: unsupported MP4 box size"},
      {"7 bytes", Bytes(7, 0), "invalid MP4 video metadata: truncated MP4 box"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_whole_box(c.bytes)), c.whole) << c.name;

  Bytes stray = box("free", 8, 8);
  // Five bytes follow the first child, too few for an 8-byte header, and that is an error and not
  // padding to ignore.
  stray.resize(13, 0);
  EXPECT_EQ(error_of(split_child_boxes(stray)),
            "invalid MP4 video metadata: truncated MP4 child box");
  // None of these sizes covers the header. Among children 0 does not mean "to the end", as it does
  // in the top-level scan.
  for (std::uint32_t size : {4u, 0u, 1u}) {
    EXPECT_EQ(error_of(split_child_boxes(box("free", size, 8))),
              "invalid MP4 video metadata: invalid MP4 child box size")
        << size;
  }
  auto empty = split_child_boxes({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BoxParse, TopLevelScan) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string result;  // "type@offset+size ..." or the error
  };
  Bytes size0 = box("ftyp", 16, 16);
  put_bytes(size0, box("mdat", 0, 20));
  Bytes tail = box("ftyp", 16, 16);
  // Three leftover bytes cannot hold a header; the top-level scan ignores them, while the child
  // split above rejects such a rest.
  tail.resize(19, 0);
  Bytes large8 = box("mdat", 1, 16);
  // With a size field of 1 the real size is the big-endian number in bytes 8 to 15. Setting the
  // last one makes it 8, which is less than the 16 header bytes already used.
  large8[15] = 8;
  Bytes past = box("ftyp", 16, 16);
  put_bytes(past, box("mdat", 100, 20));
  const std::vector<Case> cases = {
      {"size 0 reaches the end", size0, "ftyp@0+16 mdat@16+20"},
      {"3 trailing bytes", tail, "ftyp@0+16"},
      {"largesize 8", large8,
       "muxing unsupported for malformed MP4 box during faststart scan: type mdat size 8"},
      {"past the end", past,
       "muxing unsupported for malformed MP4 box during faststart scan: type mdat size 100"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    auto boxes = scan_top_level_boxes(source, c.bytes.size());
    std::string got;
    if (!boxes) {
      got = boxes.error().display();
    } else {
      for (const auto& b : *boxes) {
        if (!got.empty()) got += " ";
        got += fmt::format("{}@{}+{}", box_type_text(b.type), b.offset, b.size);
      }
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

TEST(BoxParse, MovieBoxGuardAndTagPresentation) {
  TempHome home(true);
  // ftyp, mdat, moov with a free box padding it to exactly the limit.
  auto write_with_moov = [&](std::uint64_t moov_size) {
    Bytes bytes = box("ftyp", 16, 16);
    put_bytes(bytes, box("mdat", 8, 8));
    Bytes moov = box("moov", static_cast<std::uint32_t>(moov_size), 8);
    // The moov header takes 8 bytes and the free box the rest, so the moov box has exactly the
    // requested size.
    put_bytes(moov, box("free", static_cast<std::uint32_t>(moov_size - 8), moov_size - 8));
    put_bytes(bytes, moov);
    const auto path = home.path("guard.mp4");
    test::write_file(path, bytes);
    return path;
  };
  // The limit is inclusive: 67,108,864 bytes (64 MiB) are read, and one byte more is refused. A
  // moov box without tracks is no error.
  auto at_limit = read_moov(write_with_moov(67108864));
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_TRUE(at_limit->tracks().empty());
  auto over = read_moov(write_with_moov(67108865));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "invalid MP4 video metadata: moov box is too large to inspect safely (67108865 "
            "bytes)");

  const auto no_moov = home.path("no_moov.mp4");
  test::write_file(no_moov, box("ftyp", 16, 16));
  EXPECT_EQ(error_of(read_moov(no_moov)),
            "muxing unsupported for MP4 artifact is missing a moov box");
  // The tag lookup answers with no value where read_moov reports an error for the same file.
  EXPECT_EQ(hevc_sample_entry_tag(no_moov), std::nullopt);

  // One track written with hvc1, a second with hev1: the tag says hvc1 and
  // the reader sees two HEVC tracks.
  test::SyntheticTrack a{.entry = "hvc1", .sample_count = 3, .hvcc = test::sample_hvcc()};
  a.stts = {{3, 3000}};
  a.media_duration = 9000;
  test::SyntheticTrack b = a;
  b.entry = "hev1";
  b.track_id = 2;
  const auto both = home.path("both.mp4");
  test::write_file(both, test::synthetic_mp4({.tracks = {a, b}}));
  EXPECT_EQ(hevc_sample_entry_tag(both), "hvc1");
  auto reader = read_moov(both);
  ASSERT_TRUE(reader) << reader.error().display();
  ASSERT_EQ(reader->tracks().size(), 2u);
  // The first track is stored as hvc1 but must also show up as hev1, because the tag is replaced
  // in the bytes handed to the parser.
  for (const auto& t : reader->tracks()) EXPECT_TRUE(t.has_hev1 && !t.avc);
  const Bytes on_disk = test::read_file(both);
  EXPECT_EQ(hvc1_tag_offsets(on_disk, 0).size(), 1u);  // the file is untouched
}

TEST(BoxParse, PatchingReaderPatchesTagsCutByTheRead) {
  const Bytes bytes = {'x', 'h', 'v', 'c', '1', 'y', 'h', 'v', 'c', '1'};
  MemorySource file(bytes);
  OffsetPatchingReader reader(file, hvc1_tag_offsets(bytes, 0));
  // Every possible read range is tried, so tags are cut at each of their bytes. Reading two bytes
  // from offset 2 gets "vc" from the file and must return "ev".
  for (std::size_t from = 0; from < bytes.size(); ++from) {
    for (std::size_t n = 1; from + n <= bytes.size(); ++n) {
      Bytes out(n);
      ASSERT_TRUE(reader.read_exact_at(from, out));
      const std::string expect = std::string("xhev1yhev1").substr(from, n);
      EXPECT_EQ(std::string(out.begin(), out.end()), expect) << from << "+" << n;
    }
  }
  Bytes past(4);
  // Only two bytes remain at offset 8, so a 4-byte read must fail and not return a short result.
  EXPECT_FALSE(reader.read_exact_at(8, past));
}

TEST(BoxParse, HvccSearch) {
  test::SyntheticTrack t{.entry = "hvc1", .sample_count = 1, .hvcc = test::sample_hvcc()};
  t.stts = {{1, 3000}};
  const Bytes file = test::synthetic_mp4({.tracks = {t}});
  // The same search runs over a buffer and over a source, and both must return the same payload.
  auto found = find_hvcc_payload_in_bytes(file, 0, file.size(), 0);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, test::sample_hvcc());
  MemorySource source(file);
  auto from_file = find_hvcc_payload(source, 0, file.size(), 0);
  ASSERT_TRUE(from_file && *from_file);
  EXPECT_EQ(**from_file, **found);

  // An hvc1 entry cut inside its 78 fixed bytes is not searched.
  Bytes entry = box("hvc1", 8 + 40, 8 + 40);
  Bytes hvcc = box("hvcC", 12, 12);
  put_bytes(entry, hvcc);
  // The box was made with size 48 and has grown by the 12 bytes of the hvcC box. The new size of
  // 60 fits in the lowest byte of the big-endian field, and leaves 52 bytes after the header where
  // 78 are needed.
  entry[3] = static_cast<std::uint8_t>(entry.size());
  auto short_entry = find_hvcc_payload_in_bytes(entry, 0, entry.size(), 0);
  ASSERT_TRUE(short_entry);
  EXPECT_FALSE(*short_entry);

  // Levels 0 to 12 are searched: an hvcC inside 12 containers is found, one
  // inside 13 is not.
  Bytes nested = hvcc;
  for (int i = 0; i < 12; ++i) {
    Bytes outer = box("moov", static_cast<std::uint32_t>(nested.size() + 8), 8);
    put_bytes(outer, nested);
    nested = outer;
  }
  auto at_12 = find_hvcc_payload_in_bytes(nested, 0, nested.size(), 0);
  ASSERT_TRUE(at_12 && *at_12);
  Bytes deeper = box("moov", static_cast<std::uint32_t>(nested.size() + 8), 8);
  put_bytes(deeper, nested);
  auto at_13 = find_hvcc_payload_in_bytes(deeper, 0, deeper.size(), 0);
  ASSERT_TRUE(at_13);
  // Going too deep counts as not found and is not an error, unlike the malformed headers below.
  EXPECT_FALSE(*at_13);

  // A size of 1 promises a 64-bit size in bytes 8 to 15, but the data ends after 12.
  Bytes truncated = box("moov", 1, 12);
  EXPECT_EQ(error_of(find_hvcc_payload_in_bytes(truncated, 0, truncated.size(), 0)),
            "muxing unsupported for truncated extended MP4 box header");
  Bytes bad = box("trak", 50, 20);
  EXPECT_EQ(error_of(find_hvcc_payload_in_bytes(bad, 0, bad.size(), 0)),
            "muxing unsupported for malformed MP4 box while scanning trim metadata: type trak "
            "size 50");
}

TEST(BoxParse, PresentationEditOfTheVideoTrack) {
  TempHome home;
  auto video = [](std::uint32_t id) {
    test::SyntheticTrack t{.track_id = id, .sample_count = 3};
    t.stts = {{3, 3000}};
    return t;
  };
  struct Case {
    const char* name;
    test::SyntheticFile file;
    std::function<void(Bytes&)> craft;
    // No value means that no edit may be reported at all. The presented length is compared just in
    // the rows that set it.
    std::optional<std::uint64_t> media_time;
    std::optional<double> presented = {};
  };
  // Both tracks have an edit, with different media times, so the result tells which one was read.
  // A row that spoils the first edit list expects no edit, which shows that the second track does
  // not step in.
  auto later_track = [&](std::function<void(Bytes&)> spoil_first) {
    test::SyntheticTrack a = video(1), b = video(2);
    a.elst = {{5000, 111}};
    b.elst = {{9000, 45000}};
    return Case{"", {.tracks = {a, b}}, std::move(spoil_first), 45000};
  };
  // Finds the first elst and rewrites it.
  auto first_elst = [](Bytes& f) -> std::size_t {
    for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
      if (std::string_view(reinterpret_cast<const char*>(&f[i]), 4) == "elst") return i + 4;
    }
    return 0;
  };
  std::vector<Case> cases;
  {
    // Four bytes of version and flags come before the 32-bit entry count, so offset 7 is the
    // count's lowest byte. The lambda refers to first_elst by reference, which holds because the
    // rows run before this function returns.
    Case c = later_track([&](Bytes& f) { f[first_elst(f) + 7] = 2; });  // two entries, one there
    c.name = "entry count past the box";
    c.media_time = std::nullopt;
    cases.push_back(std::move(c));
  }
  {
    test::SyntheticTrack a = video(1);
    // A media time of -1 marks an empty edit, which shows nothing from the track, so there is no
    // start to report.
    a.elst = {{9000, -1}};
    cases.push_back({"media time -1", {.tracks = {a}}, nullptr, std::nullopt});
  }
  {
    test::SyntheticTrack a = video(1);
    a.elst = {{9000, 6000}};
    // A version-1 mvhd has 64-bit times, which moves the fields behind them. The same track must
    // give 6000 with and without it.
    cases.push_back({"version-1 mvhd", {.tracks = {a}, .mvhd_version1 = true}, nullptr, 6000});
    cases.push_back({"plain", {.tracks = {a}}, nullptr, 6000});
  }
  {
    // What other writers make: version 0, a leading empty edit, several
    // real entries whose durations add up.
    test::SyntheticTrack a = video(1);
    a.elst_v0 = {{500, -1}, {3000, 1024}, {4000, 9000}};
    Case c{"version 0, several entries", {.tracks = {a}}, nullptr, 1024};
    // The real entries last 3000 + 4000 = 7000 units, or 7 seconds at 1000 units per second; the
    // empty 500 is not counted. The media time is that of the first real entry, 1024, and not of
    // the last.
    c.presented = 7.0;
    cases.push_back(std::move(c));
    a.elst_v0 = {{500, -1}};
    cases.push_back({"only an empty edit", {.tracks = {a}}, nullptr, std::nullopt});
  }
  for (auto& c : cases) {
    Bytes bytes = test::synthetic_mp4(c.file);
    if (c.craft) c.craft(bytes);
    const auto path = home.path("edit.mp4");
    test::write_file(path, bytes);
    auto edit = read_presentation_edit(path);
    ASSERT_EQ(edit.has_value(), c.media_time.has_value()) << c.name;
    if (edit) {
      EXPECT_EQ(edit->media_time, *c.media_time) << c.name;
      // The movie duration is not the sum of the edits: it stays 10,000 even where they add up to
      // 7,000.
      EXPECT_EQ(edit->movie_duration, 10000u) << c.name;
      if (c.presented) {
        EXPECT_DOUBLE_EQ(edit->presentation_seconds, *c.presented) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
