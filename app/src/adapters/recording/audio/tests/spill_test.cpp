/*
 * Tests how audio chunks are spilled to files and read back, mostly through an AudioChunkStore
 * given a directory, and for some rules by calling the helpers or AudioSpill directly. Times are
 * in ticks of 100 ns and may be negative; a chunk goes to the file of the 4 s bucket in which it
 * ends. Chunks of the current bucket may still be in memory, so some tests push into another
 * bucket to get the earlier one written out before they look at the disk.
 */
#include "app/src/adapters/recording/audio/spill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/audio/mixing.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 480 stereo frames of 4 bytes, which at 48 kHz last 10 ms or 100,000 ticks.
constexpr std::size_t k10ms = 1920;

// Bytes count up from seed and wrap after 255, so two tones with different seeds differ at every
// position and mixed-up chunks are noticed.
std::vector<std::uint8_t> tone(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i);
  }
  return out;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[512];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return out;
}

// Gives each test its own folder, named from the process id and the test's name, so that parallel
// test processes do not share files. The store creates dir; files() throws if it does not exist
// yet.
class Spill : public ::testing::Test {
 protected:
  fs::path root = fs::path(::testing::TempDir()) /
                  ("spill-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path dir = root / "audio";
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<AudioChunkStore> disk_store(std::uint32_t retention = 900) {
    return std::make_unique<AudioChunkStore>(retention, 1, dir);
  }
  std::set<std::string> files() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

// A bucket is 4 s, 40,000,000 ticks, and the division rounds down: -1 belongs to bucket -1, where
// plain integer division would give 0 and mix it with the times from 0 on.
TEST(SpillBuckets, FloorDivisionAndExpiry) {
  EXPECT_EQ(spill_bucket(40'000'000), 1);
  EXPECT_EQ(spill_bucket(39'999'999), 0);
  EXPECT_EQ(spill_bucket(-1), -1);
  EXPECT_EQ(spill_bucket(-40'000'000), -1);
  EXPECT_EQ(spill_bucket(kMin), kMin / 40'000'000 - 1);
  EXPECT_EQ(spill_file_name(-1), "audio_-1.pcmlog");
  // Bucket 4 ends at 5 * 40,000,000 = 200,000,000. It expires at a cutoff one tick past that end
  // and stays at a cutoff equal to it.
  EXPECT_EQ(collect_expired_audio_buckets({3, 4, 9}, 200'000'001, 9),
            (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(collect_expired_audio_buckets({3, 4, 9}, 200'000'000, 9),
            (std::vector<std::int64_t>{3}));
  // The last argument is the current bucket: neither it nor a later one is expired, so 4 and 9
  // stay even with the largest cutoff.
  EXPECT_EQ(collect_expired_audio_buckets({3, 4, 9}, kMax, 4), (std::vector<std::int64_t>{3}));
  // The end of this bucket does not fit in 64 bits; the computation must not wrap round to a small
  // value and expire it.
  EXPECT_TRUE(collect_expired_audio_buckets({kMax}, kMax, std::nullopt).empty());
}

TEST(SpillRecords, LossyUtf8AndTruncatedTail) {
  EXPECT_EQ(utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  std::vector<std::uint8_t> bytes;
  auto id = std::make_shared<const std::string>("system:console");
  AudioChunk a{tone(8, 1), id, id, -5, -600};
  AudioChunk b{tone(8, 2), id, id, 7, 0};
  append_spill_record(bytes, a);
  append_spill_record(bytes, b);
  // Both records have the same length, 14 + 14 + 4 + 14 + 4 + 8 = 58 bytes, so one is whole from
  // 58 bytes on and both at 116. A cut anywhere else must drop just the partial record.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto records = decode_spill_records(std::span(bytes).first(cut));
    std::size_t whole = cut == bytes.size() ? 2 : (cut >= bytes.size() / 2 ? 1 : 0);
    ASSERT_EQ(records.size(), whole) << cut;
  }
  auto records = decode_spill_records(bytes);
  EXPECT_EQ(records[0].start_time, -5);
  EXPECT_EQ(records[0].gain_centibels, -600);
  EXPECT_EQ(records[1].source_id, "system:console");
}

TEST_F(Spill, FilesPerBucketAndTheRecordLayout) {
  auto store = disk_store();
  // The end time picks the file: this chunk ends at exactly 40,000,000 and goes to bucket 1, the
  // next ends one tick earlier in bucket 0, and the third ends at -1 in bucket -1.
  store->push(tone(k10ms, 3), 40'000'000 - 100'000, 250, "0123456789", "abcdefghij");
  store->push(tone(k10ms, 4), 39'999'999 - 100'000, 0, "0123456789", "abcdefghij");
  store->push(tone(k10ms, 5), -1 - 100'000, 0, "0123456789", "abcdefghij");
  store->push(tone(k10ms, 6), 500'000'000, 0, "x", "y");  // switch away from bucket -1
  EXPECT_EQ(files(), (std::set<std::string>{"audio_-1.pcmlog", "audio_0.pcmlog", "audio_1.pcmlog",
                                            "audio_12.pcmlog"}));
  // 14 bytes of start, gain and id length, 10 of id, 4 of label length, 10 of label, 4 of PCM
  // length and 1,920 of PCM make 1,962.
  EXPECT_EQ(run("stat -c %s " + (dir / "audio_1.pcmlog").string()), "1962\n");
  EXPECT_EQ(store->totals(), (std::pair<std::size_t, std::uint64_t>{0, 0}));
  // An independent reader of the layout.
  std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "t,g,i=struct.unpack_from('<qhI',b,0);o=14\n"
      "sid=b[o:o+i];o+=i;(l,)=struct.unpack_from('<I',b,o);o+=4\n"
      "lab=b[o:o+l];o+=l;(p,)=struct.unpack_from('<I',b,o);o+=4\n"
      "print(t,g,sid.decode(),lab.decode(),p,sum(b[o:o+p]),o+p==len(b))\n";
  {
    std::ofstream(root / "read.py") << script;
  }
  auto expected = tone(k10ms, 3);
  unsigned sum = 0;
  for (auto v : expected) {
    sum += v;
  }
  EXPECT_EQ(run("python3 " + (root / "read.py").string() + " " + (dir / "audio_1.pcmlog").string()),
            fmt::format("39900000 250 0123456789 abcdefghij 1920 {} True\n", sum));
}

TEST_F(Spill, ExpiryDeletesOldBucketsButNotTheCurrent) {
  // R = 1 s: retention 60,000,000 ticks; bucket 3 and 4 expire once 9 is written to.
  auto store = disk_store(1);
  store->push(tone(k10ms, 1), 130'000'000, 0, "m", "M");
  store->push(tone(k10ms, 1), 170'000'000, 0, "m", "M");
  EXPECT_EQ(files(), (std::set<std::string>{"audio_3.pcmlog", "audio_4.pcmlog"}));
  // Moves the cutoff to about 300,000,000, past the end of bucket 4 at 200,000,000.
  store->push(tone(k10ms, 1), 360'000'000, 0, "m", "M");
  EXPECT_EQ(files(), (std::set<std::string>{"audio_9.pcmlog"}));
}

TEST_F(Spill, SourcesAlternatingAcrossABoundaryComeBackOnceEach) {
  auto store = disk_store();
  std::vector<std::int64_t> pushed;
  // Two sources 5 ms apart straddle every 4 s boundary: the writer switches
  // file on almost every push.
  for (std::int64_t t = 39'000'000; t < 41'500'000; t += 100'000) {
    store->push(tone(k10ms, 1), t, 0, "system:console", "System");
    // For t = 39,900,000 the system chunk ends at 40,000,000 in bucket 1, while this one starts
    // 10,000 ticks earlier and ends at 39,990,000 in bucket 0.
    store->push(tone(k10ms, 2), t - 50'000 + 40'000, 0, "microphone", "Microphone");
    pushed.push_back(t);
    pushed.push_back(t - 10'000);
  }
  // A chunk that starts inside the window and ends in bucket last + 1.
  store->push(tone(k10ms, 3), 79'950'000, 0, "microphone", "Microphone");
  pushed.push_back(79'950'000);
  store->push(tone(k10ms, 3), 30'000'000, 0, "microphone", "Microphone");  // current: 1
  pushed.push_back(30'000'000);
  // The window closes at the last tick of bucket 1, so the chunk from 79,950,000, which ends in
  // bucket 2, is found only if the reader also looks one bucket further.
  auto got = store->read_window(0, 79'999'999);
  std::vector<std::int64_t> starts;
  for (auto& c : got) {
    starts.push_back(c.start_time);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(starts, pushed);
}

// Chunks read from disk view the mapped files; they stay whole after later
// appends to the current file, the expiry of their buckets, the store's end
// and the next session emptying the folder.
TEST_F(Spill, ChunksReadFromDiskOutliveTheirFiles) {
  auto store = disk_store();
  for (int i = 0; i < 6; ++i) {
    store->push(tone(k10ms, static_cast<std::uint8_t>(i)), i * 20'000'000, 0, "m", "M");
  }
  auto got = store->read_window(0, kMax);
  ASSERT_EQ(got.size(), 6u);
  store->push(tone(k10ms, 50), 100'100'000, 0, "m", "M");     // appends to the current file
  store->push(tone(k10ms, 60), 10'000'000'000, 0, "m", "M");  // expires buckets 0 to 2
  EXPECT_EQ(files(), (std::set<std::string>{"audio_250.pcmlog"}));
  store.reset();
  AudioChunkStore next(900, 1, dir);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start_time, static_cast<std::int64_t>(i) * 20'000'000);
    EXPECT_EQ(got[i].pcm, tone(k10ms, static_cast<std::uint8_t>(i))) << i;
  }
}

// A window is read in blocks of a quarter MiB: records of every size, one
// larger than a block and others that straddle block ends, come back whole.
TEST_F(Spill, RecordsOfAnySizeReadBackWhole) {
  auto store = disk_store();
  // All end inside the first 4 s, so they share one file.
  const std::size_t sizes[] = {k10ms, 4, 512 * 1024, 40'000, 3 * k10ms, 256 * 1024};
  struct Pushed {
    std::size_t size;
    std::uint8_t seed;
    std::int64_t start;
  };
  std::vector<Pushed> pushed;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      const Pushed p{size, static_cast<std::uint8_t>(pushed.size()),
                     1'000'000 + static_cast<std::int64_t>(pushed.size()) * 10'000};
      store->push(tone(p.size, p.seed), p.start, static_cast<std::int16_t>(-p.seed), "mic",
                  "Microphone");
      pushed.push_back(p);
    }
  }
  auto got = store->read_window(0, kMax);
  ASSERT_EQ(got.size(), pushed.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start_time, pushed[i].start) << i;
    EXPECT_EQ(got[i].gain_centibels, -pushed[i].seed) << i;
    EXPECT_EQ(got[i].source(), "mic") << i;
    EXPECT_EQ(*got[i].label, "Microphone") << i;
    EXPECT_TRUE(got[i].pcm == tone(pushed[i].size, pushed[i].seed)) << i;
  }
}

TEST_F(Spill, TornAppendLeavesWholeRecords) {
  // A child process with a 5,000-byte file size limit: the first write of
  // the buffer lands partly, later ones not at all.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child.
    rlimit limit{5000, 5000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Test failures recorded in the child would not reach the parent, so the result travels as
    // exit status: 10 plus the count for a wrong number of chunks, 30 plus the index for a wrong
    // chunk.
    int code = 0;
    {
      // Lives in its own block because _exit runs no destructors, and the store has to be finished
      // with its files before that.
      AudioChunkStore store(900, 1, dir);
      for (int i = 0; i < 6; ++i) {
        store.push(tone(k10ms, static_cast<std::uint8_t>(i)), i * 100'000, 0, "0123456789",
                   "abcdefghij");
      }
      // Every chunk of the current bucket exactly once: two from the file,
      // the rest from memory.
      auto got = store.read_window(0, kMax);
      if (got.size() != 6) {
        code = 10 + static_cast<int>(got.size());
      }
      for (std::size_t i = 0; code == 0 && i < got.size(); ++i) {
        if (got[i].start_time != static_cast<std::int64_t>(i) * 100'000 ||
            got[i].pcm != tone(k10ms, static_cast<std::uint8_t>(i))) {
          code = 30 + static_cast<int>(i);
        }
      }
      // The limit counts for each file separately, so the two records of bucket 1, 3,924 bytes,
      // fit.
      store.push(tone(k10ms, 9), 40'000'000, 0, "0123456789", "abcdefghij");
      store.push(tone(k10ms, 9), 40'100'000, 0, "0123456789", "abcdefghij");
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto torn = read_file(dir / "audio_0.pcmlog");
  // The limit leaves room for two records, 3,924 bytes, and 1,076 bytes of the third. That
  // remainder must not stay in the file.
  EXPECT_EQ(torn.size(), 2u * 1962);
  auto records = decode_spill_records(torn);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].start_time, 100'000);
  auto later = decode_spill_records(read_file(dir / "audio_1.pcmlog"));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].start_time, 40'100'000);
}

TEST_F(Spill, FailuresWarnAndOtherBucketsStillRead) {
  log::Capture capture;
  auto store = disk_store();
  store->push(tone(k10ms, 1), 0, 0, "m", "M");
  store->push(tone(k10ms, 1), 40'000'000, 0, "m", "M");
  fs::remove(dir / "audio_0.pcmlog");
  // Bucket 2 cannot be opened: the chunk stays readable while its bucket is current.
  fs::create_directory(dir / "audio_2.pcmlog");
  store->push(tone(k10ms, 7), 80'000'000, 0, "m", "M");
  auto got = store->read_window(0, kMax);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start_time, 40'000'000);
  EXPECT_EQ(got[1].start_time, 80'000'000);
  EXPECT_EQ(capture.field("failed to read audio slice file", "bucket"), "0");
  EXPECT_EQ(capture.field("failed to open audio slice file; dropping chunk", "bucket"), "2");

  fs::path blocked = root / "blocked";
  std::ofstream(blocked) << "x";
  AudioChunkStore unusable(900, 1, blocked / "audio");
  EXPECT_EQ(capture.find("failed to create audio spill dir; disk-mode audio may be lost").size(),
            1u);
  unusable.push(tone(k10ms, 1), 0, 0, "m", "M");
  EXPECT_EQ(unusable.read_window(0, kMax).size(), 1u);
}

TEST_F(Spill, InvalidUtf8TextsReadBackReplaced) {
  auto store = disk_store();
  store->push(tone(k10ms, 1), 0, 0, "sys\xFFtem", "L\xC3");
  // Moves the writer on to bucket 1, so the first chunk comes back from its file and not from
  // memory. This second chunk starts outside the window read below.
  store->push(tone(k10ms, 1), 50'000'000, 0, "m", "M");
  auto got = store->read_window(0, 10'000'000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].source_id, "sys\xEF\xBF\xBDtem");
  EXPECT_EQ(*got[0].label, "L\xEF\xBF\xBD");
}

TEST_F(Spill, PushCompletesWhileALargeReadIsHeld) {
  auto store = disk_store();
  // 60 s of three sources, 10 ms chunks.
  const char* sources[] = {"system:console", "microphone", "target"};
  for (std::int64_t t = 0; t < 600'000'000; t += 100'000) {
    for (const char* s : sources) {
      store->push(tone(k10ms, 1), t, 0, s, s);
    }
  }
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook holds the reader inside read_window until release is set. It must run once: a second
  // set_value on entered would throw.
  store->set_read_hook_for_test([&] {
    entered.set_value();
    released.wait();
  });
  auto reader = std::async(std::launch::async, [&] { return store->read_window(0, 600'000'000); });
  entered.get_future().wait();
  auto pusher = std::async(std::launch::async, [&] {
    store->push(tone(k10ms, 2), 600'000'000, 0, "microphone", "Microphone");
  });
  // EXPECT and not ASSERT: leaving here would skip release.set_value, and the destructor of the
  // reader's future would wait for the blocked reader for ever.
  EXPECT_EQ(pusher.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.set_value();
  // 600,000,000 / 100,000 = 6,000 chunks for each source; the one pushed during the read is not
  // among them.
  EXPECT_EQ(reader.get().size(), 3u * 6000);
}

}  // namespace
}  // namespace torvex::adapters::recording::audio

namespace torvex::adapters::recording::audio {
namespace {

TEST_F(Spill, TimesAtTheLimitsSaturate) {
  for (bool disk : {false, true}) {
    AudioChunkStore store(900, 1, disk ? std::optional<fs::path>(dir) : std::nullopt);
    store.push(tone(k10ms, 1), kMin, 0, "m", "M");
    // Adding 100,000 ticks to kMax - 10 would overflow, so the end is held at kMax, and for the
    // next chunk too.
    store.push(tone(k10ms, 2), kMax - 10, 0, "m", "M");  // ends at the limit
    store.push(tone(k10ms, 3), kMax, 0, "m", "M");
    auto got = store.read_window(kMin, kMax);
    ASSERT_FALSE(got.empty()) << disk;
    EXPECT_EQ(got.back().end_time(), kMax) << disk;
    std::vector<AudioChunk> chunks = {got.front(), got.back()};
    struct Null : PcmEncoder {
      bool encode_pcm(std::span<const std::uint8_t>, std::int64_t) override { return true; }
    } sink;
    EXPECT_TRUE(mix_and_encode_chunks(chunks, sink));
    auto groups = group_sources_by_track_label(chunks);
    EXPECT_TRUE(encode_chunks_with_gain(groups.front(), sink));
  }
}

TEST_F(Spill, APoisonedSpillLockDropsPushesAndReads) {
  AudioSpill spill(dir);
  auto id = std::make_shared<const std::string>("m");
  AudioChunk chunk{tone(k10ms, 1), id, id, 0, 0};
  // From here on push drops the chunk without throwing, and snapshot returns empty lists.
  spill.poison_for_test();
  spill.push(chunk, chunk.end_time(), kMin);
  auto snap = spill.snapshot(kMin, kMax);
  EXPECT_TRUE(snap.files.empty());
  EXPECT_TRUE(snap.memory.empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
