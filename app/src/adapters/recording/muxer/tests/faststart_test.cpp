/*
 * Small MP4 files are assembled box by box and given to apply_faststart, which must put the moov
 * ahead of the sample data and correct the chunk offsets, or refuse and leave the input as it was.
 * The expected files come from the same builders, so results are compared byte for byte. The box
 * scan and the range copy are also tested directly on memory. Larger sparse clips serve the tests
 * that kill the rewrite halfway, limit the file size or measure memory.
 */
#include "app/src/adapters/recording/muxer/faststart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/bitstream.h"
#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/h264_writer.h"
#include "app/src/adapters/recording/muxer/mp4_writer.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::hex_of;
using test::read_file;
using test::sha256_of_file;
using test::TempHome;
using test::write_file;

using Strings = std::vector<std::string>;

// The parts are copied at once, so temporary boxes can be passed in the call.
Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The declared count can differ from the number of entries, which lets a test build a table that
// promises more than it holds. The box takes 16 bytes plus 4 for each entry.
Bytes stco(std::vector<std::uint32_t> entries, std::optional<std::uint32_t> declared = {}) {
  Bytes p;
  put_u32(p, declared.value_or(static_cast<std::uint32_t>(entries.size())));
  for (auto e : entries) put_u32(p, e);
  return make_full_box("stco", 0, 0, p);
}

Bytes co64(std::vector<std::uint64_t> entries) {
  Bytes p;
  put_u32(p, static_cast<std::uint32_t>(entries.size()));
  for (auto e : entries) put_u64(p, e);
  return make_full_box("co64", 0, 0, p);
}

// Wraps a chunk table in the path trak, mdia, minf, stbl. Each level adds an 8-byte header, so an
// stco with one entry, 20 bytes, becomes a trak of 52.
Bytes track(std::span<const std::uint8_t> table) {
  const Bytes stbl = make_box("stbl", table);
  const Bytes minf = make_box("minf", stbl);
  const Bytes mdia = make_box("mdia", minf);
  return make_box("trak", mdia);
}

// A movie box of exactly `size` bytes holding `children`, padded with `free`.
Bytes moov_of(std::initializer_list<std::span<const std::uint8_t>> children, std::size_t size) {
  Bytes payload = cat(children);
  // What is left after the moov header and the children goes to the free box, header included, so
  // size must be at least 16 more than the children. For one 52-byte track in a moov of 2000, pad
  // is 1940 and the free payload 1932.
  const std::size_t pad = size - 8 - payload.size();
  Bytes free_box = make_box("free", Bytes(pad - 8, 0));
  payload.insert(payload.end(), free_box.begin(), free_box.end());
  return make_box("moov", payload);
}

Bytes mdat_of(std::size_t n) {
  Bytes payload(n);
  // The pattern repeats only after 256 bytes, so sample data copied from a slightly wrong position
  // would not compare equal.
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return make_box("mdat", payload);
}

// This box is 32 bytes long: 8 of header, 8 of brand and version, and four brands of 4. A
// following mdat has its payload at 32 + 8 = 40, the offset used in most tables below.
const Bytes kFtyp = [] {
  Bytes p;
  put_fourcc(p, "isom");
  put_u32(p, 512);
  for (auto b : {"isom", "iso2", "avc1", "mp41"}) put_fourcc(p, b);
  return make_box("ftyp", p);
}();

class FaststartTest : public ::testing::Test {
 protected:
  std::filesystem::path clip() const { return home_.path("clip.mp4"); }
  // The path where the rewrite builds its output. The tests look here for leftovers or put an
  // obstacle in the way.
  std::filesystem::path temp() const { return home_.path("clip.mp4.faststart.tmp"); }
  TempHome home_{true};
};

TEST_F(FaststartTest, MovesTheMovieBoxFirstAndShiftsOffsets) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  // In each case the offsets grow by exactly the size of the moov, because that is how far the
  // sample data moves. Giving the expected moov the same fixed size makes the sum easy to check.
  const Bytes mdat = mdat_of(100);
  const Bytes free16 = make_box("free", Bytes(8, 0xEE));
  // An stco inside udta is not a chunk table of a track: left alone.
  const Bytes udta = make_box("udta", stco({7}));
  std::vector<Case> cases;
  cases.push_back({"ftyp mdat moov: the 40 becomes 2,040",
                   cat({kFtyp, mdat, moov_of({track(stco({40}))}, 2000)}),
                   cat({kFtyp, moov_of({track(stco({2040}))}, 2000), mdat})});
  // The 16-byte free box puts the payload at 16 + 32 + 8 = 56. Afterwards it is at 32 + 500 + 16 +
  // 8 = 556, still a shift of 500 although the free box has changed sides with the ftyp.
  cases.push_back({"free ftyp mdat moov: free follows the moov",
                   cat({free16, kFtyp, mdat, moov_of({track(stco({56, 60}))}, 500)}),
                   cat({kFtyp, moov_of({track(stco({556, 560}))}, 500), free16, mdat})});
  // The second entry lies beyond 32 bits: 0x100000000 + 300 is 0x10000012C. Both tracks are
  // shifted, each in the width of its own table.
  cases.push_back(
      {"co64 tracks and untouched udta",
       cat({kFtyp, mdat,
            moov_of({track(co64({40, 0x100000000ull})), track(stco({90})), udta}, 300)}),
       cat({kFtyp, moov_of({track(co64({340, 0x10000012Cull})), track(stco({390})), udta}, 300),
            mdat})});
  cases.push_back({"no ftyp: everything before the moov moves by its size",
                   cat({mdat, moov_of({track(stco({8}))}, 100)}),
                   cat({moov_of({track(stco({108}))}, 100), mdat})});
  for (const auto& c : cases) {
    write_file(clip(), c.input);
    auto done = apply_faststart(clip());
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().display();
    EXPECT_EQ(hex_of(read_file(clip())), hex_of(c.expected)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temp())) << c.name;
  }
}

TEST_F(FaststartTest, LeavesFilesThatNeedNoRewrite) {
  const Bytes mdat = mdat_of(10);
  const Bytes moov = moov_of({track(stco({40}))}, 200);
  const Bytes cases[] = {
      cat({kFtyp, moov, mdat}),  // already moov-first
      cat({kFtyp, moov}),        // no mdat
      cat({kFtyp, mdat}),        // no moov
  };
  for (const auto& input : cases) {
    write_file(clip(), input);
    // Equal bytes alone would not rule out a rewrite that gave the same content, so the
    // modification time is compared as well.
    const auto before = std::filesystem::last_write_time(clip());
    ASSERT_TRUE(apply_faststart(clip()).has_value());
    EXPECT_EQ(read_file(clip()), input);
    EXPECT_EQ(std::filesystem::last_write_time(clip()), before);
    EXPECT_FALSE(std::filesystem::exists(temp()));
  }
}

TEST_F(FaststartTest, RefusalsLeaveTheInputUntouched) {
  struct Case {
    const char* name;
    Bytes input;
    std::string display;
  };
  const std::string prefix = "muxing unsupported for ";
  const Bytes mdat = mdat_of(64);
  // A full box without payload is 12 bytes long and ends before the entry count.
  Bytes stco_12 = make_full_box("stco", 0, 0, {});
  Bytes short_child = make_box("trak", Bytes{0, 0, 0, 4, 't', 'r', 'a', 'k'});  // size 4 inside
  // The stbl claims 64 bytes where its parent has 8 left.
  Bytes past_parent =
      make_box("trak", cat({make_box("mdia", {}), Bytes{0, 0, 0, 64, 's', 't', 'b', 'l'}}));
  // A size field of 1 announces a 64-bit size, here 16. The top-level scan accepts that form, but
  // inside a moov it is refused.
  Bytes largesize_child =
      make_box("trak", Bytes{0, 0, 0, 1, 'm', 'd', 'i', 'a', 0, 0, 0, 0, 0, 0, 0, 16});
  // The overflow cases sit just below the limit: 4294966000 + 2000 passes 4294967295. The cases on
  // mdat order matter because one shift is applied to each offset: an mdat behind the moov would
  // stay where it is, and one before the ftyp would move by the ftyp's size as well.
  const std::vector<Case> cases = {
      {"32-bit overflow", cat({kFtyp, mdat, moov_of({track(stco({4294966000u}))}, 2000)}),
       prefix + "faststart would overflow a 32-bit stco chunk offset; refusing to corrupt MP4"},
      {"64-bit overflow", cat({kFtyp, mdat, moov_of({track(co64({~0ull - 10}))}, 100)}),
       prefix + "faststart would overflow a 64-bit co64 chunk offset; refusing to corrupt MP4"},
      {"12-byte stco", cat({kFtyp, mdat, moov_of({track(stco_12)}, 100)}),
       prefix + "truncated stco box"},
      {"stco of 10 entries holding 3",
       cat({kFtyp, mdat, moov_of({track(stco({1, 2, 3}, 10))}, 100)}),
       prefix + "truncated stco entries"},
      {"12-byte co64", cat({kFtyp, mdat, moov_of({track(make_full_box("co64", 0, 0, {}))}, 100)}),
       prefix + "truncated co64 box"},
      {"mdat before ftyp", cat({mdat, kFtyp, moov_of({track(stco({8}))}, 100)}),
       prefix + "faststart needs every mdat between ftyp and moov; refusing to corrupt MP4"},
      {"an mdat after the moov", cat({kFtyp, mdat, moov_of({track(stco({40, 200}))}, 100), mdat}),
       prefix + "faststart needs every mdat between ftyp and moov; refusing to corrupt MP4"},
      {"a child of size 4", cat({kFtyp, mdat, moov_of({short_child, track(stco({40}))}, 100)}),
       prefix +
           "faststart cannot follow box type trak size 4 inside moov; refusing to corrupt MP4"},
      {"a child past its parent",
       cat({kFtyp, mdat, moov_of({past_parent, track(stco({40}))}, 100)}),
       prefix +
           "faststart cannot follow box type stbl size 64 inside moov; refusing to corrupt MP4"},
      {"a 64-bit child", cat({kFtyp, mdat, moov_of({largesize_child}, 100)}),
       prefix +
           "faststart cannot follow box type mdia size 1 inside moov; refusing to corrupt MP4"},
      {"a moov running to the end of the file",
       cat({kFtyp, mdat, Bytes{0, 0, 0, 0, 'm', 'o', 'o', 'v'}, track(stco({40}))}),
       prefix +
           "faststart cannot rewrite a moov box without a 32-bit size; refusing to corrupt MP4"},
      {"a top-level box past the end", cat({kFtyp, Bytes{0, 0, 0x10, 0, 'm', 'd', 'a', 't', 1, 2}}),
       prefix + "malformed MP4 box during faststart scan: type mdat size 4096"},
  };
  for (const auto& c : cases) {
    write_file(clip(), c.input);
    // The hash is taken before the call, and the same hash afterwards shows that a refusal changed
    // nothing.
    const std::string before = sha256_of_file(clip());
    auto done = apply_faststart(clip());
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error().kind(), Mp4MuxError::Kind::Unsupported) << c.name;
    EXPECT_EQ(done.error().display(), c.display) << c.name;
    EXPECT_EQ(sha256_of_file(clip()), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temp())) << c.name;
  }
}

TEST_F(FaststartTest, MissingFileIsAnIoError) {
  auto done = apply_faststart(home_.path("gone.mp4"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "I/O error: No such file or directory");
}

TEST_F(FaststartTest, DirectoryInTheWayFailsAndStaysAlone) {
  const Bytes input = cat({kFtyp, mdat_of(10), moov_of({track(stco({40}))}, 100)});
  write_file(clip(), input);
  // The temporary file cannot be opened over a directory. The cleanup after the failure must not
  // remove it, since the rewrite did not create it.
  std::filesystem::create_directory(temp());
  auto done = apply_faststart(clip());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "I/O error: Is a directory");
  EXPECT_EQ(read_file(clip()), input);
  EXPECT_TRUE(std::filesystem::is_directory(temp()));
}

TEST(FaststartTempPath, ReplacesTheExtension) {
  // The last extension is replaced, or the suffix is added when there is none, and the folder
  // stays the same.
  EXPECT_EQ(faststart_temp_path("/c/clip.mp4"), "/c/clip.mp4.faststart.tmp");
  EXPECT_EQ(faststart_temp_path("/c/clip"), "/c/clip.mp4.faststart.tmp");
  EXPECT_EQ(faststart_temp_path("/c/a.b.mov"), "/c/a.b.mp4.faststart.tmp");
}

TEST(ScanTopLevelBoxes, HeaderForms) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::pair<std::string, std::uint64_t>> boxes;
    std::string error;
  };
  const Bytes free8 = make_box("free", {});
  // A normal header takes 8 bytes and a 64-bit one 16, so sizes of 7 and 8 are too small for their
  // forms. In the UTF-8 case the byte 0xFF becomes one replacement character and the cut-off pair
  // 0xE2 0x82 another. Its expected text is split before the "a", which would otherwise be read as
  // part of the hex escape.
  const std::vector<Case> cases = {
      {"size 0 runs to the end",
       cat({free8, Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3}}),
       {{"free", 8}, {"mdat", 11}},
       ""},
      {"a tail shorter than a header is ignored", cat({free8, Bytes{1, 2, 3}}), {{"free", 8}}, ""},
      {"largesize",
       cat({Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 17}, Bytes(1, 0)}),
       {{"mdat", 17}},
       ""},
      {"largesize below 16",
       Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 8},
       {},
       "muxing unsupported for malformed MP4 box during faststart scan: type mdat size 8"},
      {"largesize cut short",
       Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0},
       {},
       "I/O error: failed to fill whole buffer"},
      {"size below 8",
       Bytes{0, 0, 0, 7, 'f', 'r', 'e', 'e'},
       {},
       "muxing unsupported for malformed MP4 box during faststart scan: type free size 7"},
      {"invalid UTF-8 in the type",
       Bytes{0, 0, 0, 99, 0xFF, 'a', 0xE2, 0x82},
       {},
       "muxing unsupported for malformed MP4 box during faststart scan: type \xEF\xBF\xBD"
       "a\xEF\xBF\xBD size 99"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.file);
    auto boxes = scan_top_level_boxes(source, c.file.size());
    if (c.error.empty()) {
      ASSERT_TRUE(boxes.has_value()) << c.name << ": " << boxes.error().display();
      std::vector<std::pair<std::string, std::uint64_t>> got;
      for (const auto& b : *boxes)
        got.emplace_back(std::string(b.type.begin(), b.type.end()), b.size);
      EXPECT_EQ(got, c.boxes) << c.name;
    } else {
      ASSERT_FALSE(boxes.has_value()) << c.name;
      EXPECT_EQ(boxes.error().display(), c.error) << c.name;
    }
  }
}

// A 256 MiB (or `payload`-byte) clip whose sample data is a hole in a
// sparse file, with a real movie box at the end: quick to make, readable by
// ffprobe.
void make_sparse_clip(const std::filesystem::path& path, std::uint64_t payload) {
  // An ASSERT that fails in this helper ends just the helper, and the calling test goes on.
  test::CountingSink sink(64 << 10);
  auto writer = Mp4Writer::start(sink, h264_file_settings());
  ASSERT_TRUE(writer.has_value());
  // The parameter sets of a real x264 stream, so readers accept the track.
  AvcTrackSettings avc{320, 240, {}, {}};
  const Bytes& stream = test::x264_stream(1, 1);
  for (NalRange r : split_nal_units(stream)) {
    const auto nal = std::span(stream).subspan(r.offset, r.size);
    // Types 7 and 8 are the sequence and picture parameter sets. The first of each is kept.
    if ((nal[0] & 0x1F) == 7 && avc.sps.empty()) avc.sps.assign(nal.begin(), nal.end());
    if ((nal[0] & 0x1F) == 8 && avc.pps.empty()) avc.pps.assign(nal.begin(), nal.end());
  }
  auto id = writer->add_track({90000, avc});
  // The samples are all zeros, the same bytes that a hole in a sparse file reads as, so the file
  // matches what the writer was given.
  static const Bytes frame(1 << 20, 0);
  // Samples are 1 MiB, with a shorter last one if needed, so 256 MiB makes the 256 frames that the
  // probe reports. The first alone is marked as a sync sample.
  for (std::uint64_t left = payload; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, frame.size());
    // One second per sample: each is a chunk of its own, written uncopied.
    ASSERT_TRUE(writer->write_sample(*id, {std::span(frame).first(n), 90000, 0, left == payload})
                    .has_value());
    left -= n;
  }
  ASSERT_TRUE(writer->finish().has_value());
  // The first 48 bytes are what precedes the sample data. The moov was built for data that starts
  // there, so it is written at 48 + payload and the range between is left as a hole.
  const Bytes head = sink.read(0, 48);
  const Bytes moov = sink.kept_box("moov");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(48 + payload)),
            static_cast<ssize_t>(moov.size()));
  ::close(fd);
}

// The codec and frame count of the first stream, enough to tell whether a reader still accepts the
// clip.
std::string probe_summary(const std::filesystem::path& path) {
  auto streams = test::probe_streams(path);
  if (streams.empty()) return "unreadable";
  return streams[0]["codec_name"] + " " + streams[0]["nb_frames"];
}

TEST_F(FaststartTest, KilledMidCopyLeavesTheOriginalIntact) {
  make_sparse_clip(clip(), 256ull << 20);
  const std::string sha_before = sha256_of_file(clip());
  EXPECT_EQ(probe_summary(clip()), "h264 256");

  // The child leaves through _exit, so it runs none of the test program's cleanup and does not
  // delete the temporary folder the parent still uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto done = apply_faststart(clip());
    ::_exit(done ? 0 : 1);
  }
  // Wait until the copy is under way (the temporary file has grown), then
  // kill the child. Polling only; nothing waits for time to pass.
  bool killed = false;
  // The deadline ends the polling only. If it passes, the wait below lasts until the child is
  // done, and the test then fails because nothing was killed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    struct stat st{};
    // At 8 MiB the copy has clearly begun, and most of the 256 MiB is still to come.
    if (::stat(temp().c_str(), &st) == 0 && st.st_size >= (8 << 20)) {
      killed = ::kill(pid, SIGKILL) == 0;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;  // finished before we could kill it
    ::sched_yield();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(killed) << "the child finished before it could be killed";
  // A kill also succeeds on a child that has ended but has not been waited for. The status shows
  // whether the signal really ended it.
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(sha256_of_file(clip()), sha_before);
  EXPECT_EQ(probe_summary(clip()), "h264 256");
  EXPECT_EQ(test::top_level_types(clip()), (Strings{"ftyp", "mdat", "moov"}));

  // The leftover temporary file does not stand in the way of the next run.
  auto again = apply_faststart(clip());
  // This run must replace the partial file left by the killed child, and remove the temporary path
  // when it finishes.
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(test::top_level_types(clip()), (Strings{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(probe_summary(clip()), "h264 256");
  EXPECT_FALSE(std::filesystem::exists(temp()));
}

TEST_F(FaststartTest, FileSizeLimitFailsWithoutTouchingTheInput) {
  make_sparse_clip(clip(), 4ull << 20);
  const std::string sha_before = sha256_of_file(clip());
  // The clip is written before the limit applies, and the limit binds the child alone. With
  // SIGXFSZ ignored, the copy gets a write error after 1 MiB of about 4 MiB and has to clean up
  // its own temporary file.
  auto child = test::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto done = apply_faststart(clip());
    if (done) return "faststart succeeded under a 1 MiB file size limit";
    if (!done.error().display().starts_with("I/O error: ")) return done.error().display();
    if (std::filesystem::exists(temp())) return "temporary file left behind";
    return "";
  });
  EXPECT_TRUE(child.exited && child.code == 0) << child.message;
  EXPECT_EQ(sha256_of_file(clip()), sha_before);
}

TEST_F(FaststartTest, StreamsSampleDataWithLittleMemory) {
  if (test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's own allocations dominate RSS";
  make_sparse_clip(clip(), 256ull << 20);
  auto child = test::run_in_child([&]() -> std::string {
    const std::uint64_t before = test::peak_rss_bytes();
    auto done = apply_faststart(clip());
    if (!done) return done.error().display();
    const std::uint64_t growth = test::peak_rss_bytes() - before;
    // 16 MiB is a sixteenth of the clip, so holding the sample data in memory would fail clearly.
    if (growth >= (16u << 20)) return "peak RSS grew by " + std::to_string(growth) + " bytes";
    return "";
  });
  EXPECT_TRUE(child.exited && child.code == 0) << child.message;
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer

namespace torvex::adapters::recording::muxer {
namespace {

TEST(CopyByteRange, CopiesThroughTheBufferAndRefusesShortSources) {
  Bytes source_bytes(200000);
  for (std::size_t i = 0; i < source_bytes.size(); ++i) {
    source_bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  MemorySource source(source_bytes);
  test::CountingSink sink;
  BufferedWriter out(sink, 8192);
  // The range starts at offset 10 and its length is no multiple of the 8192-byte buffer, so
  // neither end falls on a buffer boundary. The flush must come before the sink is read, or the
  // last part could be missing.
  ASSERT_TRUE(copy_byte_range(source, out, 10, 150000).has_value());
  ASSERT_TRUE(out.flush().has_value());
  EXPECT_EQ(sink.read(0, 150000), Bytes(source_bytes.begin() + 10, source_bytes.begin() + 150010));

  // 100000 + 100001 is one byte more than the source holds. The copy must report that and not
  // settle for a shorter range.
  auto short_source = copy_byte_range(source, out, 100000, 100001);
  ASSERT_FALSE(short_source.has_value());
  EXPECT_EQ(short_source.error().display(), "I/O error: failed to fill whole buffer");
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
