/*
 * Checks how audio chunks derive their time span from their byte count, and how the store limits,
 * evicts and returns them. Times are 100 ns ticks and a frame is four bytes. Pushing a chunk can
 * evict older ones by age or by count, and push reports whether it did. The drop counter and the
 * pending clip start are process-wide, so tests compare counter differences and put the clip start
 * back.
 */
#include "app/src/adapters/recording/audio/chunk_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/src/recording/pending_clip_window.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<std::uint8_t> pcm(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 1); }

// 10 ms chunks, the capture threads' usual packet.
constexpr std::size_t k10ms = 1920;

TEST(AudioChunk, SpansFromPcmLength) {
  struct Case {
    std::size_t bytes;
    std::int64_t start;
    std::int64_t duration;
    std::int64_t end;
  };
  // 1920 bytes are 480 frames or 100,000 ticks. Three bytes hold no whole frame and last 0, and an
  // end beyond the 64-bit range stays at its maximum.
  const Case cases[] = {
      {1920, 0, 100'000, 100'000},
      {3, 7, 0, 7},
      {7, 0, 208, 208},  // one whole frame: 10^7 / 48000 floored
      {1920, kMax - 5, 100'000, kMax},
  };
  for (const auto& c : cases) {
    AudioChunk chunk{pcm(c.bytes), nullptr, nullptr, c.start, 0};
    EXPECT_EQ(chunk.duration(), c.duration) << c.bytes;
    EXPECT_EQ(chunk.end_time(), c.end) << c.bytes;
  }
}

TEST(AudioChunk, PcmCopiesShareTheBytesAndCompareByContent) {
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  PcmBytes own(bytes);
  PcmBytes copy = own;
  // Equal addresses prove that the copy shares the bytes and did not duplicate them.
  EXPECT_EQ(copy.data(), own.data());
  EXPECT_EQ(copy, bytes);
  // A slice of a shared buffer lives as long as the slice, not the buffer's first owner.
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  PcmBytes slice(buffer, std::span(*buffer).subspan(2, 4));
  // Drops the last outside owner; the slice must keep the buffer alive by itself for the
  // comparison below to read valid memory.
  buffer.reset();
  EXPECT_EQ(slice, (PcmBytes{3, 4, 5, 6}));
  EXPECT_NE(slice, own);
  EXPECT_EQ(slice.back(), 6);
  EXPECT_TRUE(PcmBytes(std::vector<std::uint8_t>{}).empty());
  EXPECT_EQ(PcmBytes(), PcmBytes(std::vector<std::uint8_t>{}));
}

// The store keeps five seconds more than it is given: 30 + 2 gives 37 s, and long buffers end at
// 900 + 5 = 905 s. The count limit is 200 chunks per second and stream, 905 * 200 = 181,000, but
// at least 65,536, and nine streams count as eight.
TEST(AudioChunkStore, RetentionAndCountLimits) {
  struct Case {
    std::uint32_t buffer;
    std::uint32_t segment;
    bool disk;
    std::size_t streams;
    std::int64_t retention;
    std::size_t max_chunks;
  };
  const Case cases[] = {
      {30, 2, false, 1, 370'000'000, 65'536},
      {900, 1, false, 1, 9'050'000'000, 181'000},
      {900, 10, false, 1, 9'050'000'000, 181'000},
      {900, 10, false, 9, 9'050'000'000, 1'448'000},
      {30, 1, true, 1, 370'000'000, 65'536},  // disk mode raises a 1 s segment to 2
      {std::numeric_limits<std::uint32_t>::max(), 10, false, 1, 9'050'000'000, 181'000},
  };
  for (const auto& c : cases) {
    auto r = audio_retention_seconds(c.buffer, c.segment, c.disk);
    AudioChunkStore store(r, c.streams);
    EXPECT_EQ(store.retention_ticks(), c.retention) << c.buffer << "/" << c.segment;
    EXPECT_EQ(store.max_chunks(), c.max_chunks) << c.buffer << "/" << c.segment;
  }
}

class MemoryStore : public ::testing::Test {
 protected:
  // R = 1 s: retention 60,000,000 ticks.
  AudioChunkStore store{1, 1};
  void TearDown() override {
    ::torvex::recording::pending_clip_window_start().store(
        ::torvex::recording::kNoPendingClipWindow);
  }
  // Lists start times in the order read_window returns them, so a test sees both what survived and
  // its order.
  std::vector<std::int64_t> starts() {
    std::vector<std::int64_t> out;
    for (auto& c : store.read_window(std::numeric_limits<std::int64_t>::min(), kMax)) {
      out.push_back(c.start_time);
    }
    return out;
  }
};

TEST_F(MemoryStore, EvictsByTimeKeepingTheCutoffBoundary) {
  EXPECT_FALSE(store.push({}, 0, 0, "microphone", "Microphone"));
  // Ends at 99,999 and 100,000; cutoff after the third push = 60,100,000 - 60,000,000.
  EXPECT_FALSE(store.push(pcm(k10ms), -1, 0, "microphone", "Microphone"));
  EXPECT_FALSE(store.push(pcm(k10ms), 0, 0, "microphone", "Microphone"));
  // The counter is shared by the whole process and may already be above zero, so the difference is
  // checked.
  auto drops = total_queue_drops().load();
  EXPECT_TRUE(store.push(pcm(k10ms), 60'000'000, 0, "microphone", "Microphone"));
  // The chunk ending at 99,999 lies before the cutoff of 100,000 and goes; the one ending exactly
  // on it stays.
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{0, 60'000'000}));
  EXPECT_EQ(total_queue_drops().load(), drops + 1);
  EXPECT_EQ(store.totals(), (std::pair<std::size_t, std::uint64_t>{2, 2 * k10ms}));
}

// A pending clip pulls the cutoff back to its own start, so chunks it still needs outlive the
// normal retention.
TEST_F(MemoryStore, PendingClipStartHoldsBackPruning) {
  ::torvex::recording::pending_clip_window_start().store(-10);
  store.push(pcm(k10ms), -100'000, 0, "microphone", "Microphone");  // ends at 0
  store.push(pcm(k10ms), 0, 0, "microphone", "Microphone");
  store.push(pcm(k10ms), 200'000'000, 0, "microphone", "Microphone");
  // Without the pending start the cutoff would be 200,100,000 - 60,000,000 = 140,100,000 and
  // remove the first two. Both end after -10, so they stay until the push that follows the
  // release.
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{-100'000, 0, 200'000'000}));
  ::torvex::recording::pending_clip_window_start().store(::torvex::recording::kNoPendingClipWindow);
  store.push(pcm(k10ms), 200'100'000, 0, "microphone", "Microphone");
  EXPECT_EQ(starts(), (std::vector<std::int64_t>{200'000'000, 200'100'000}));
}

TEST_F(MemoryStore, WindowReadIsStrictAtBothEndsAndKeepsArrivalOrder) {
  store.push(pcm(k10ms), 300'000, 0, "system:console", "System");
  store.push(pcm(k10ms), 0, 0, "microphone", "Microphone");        // ends at window start
  store.push(pcm(k10ms), 200'000, 0, "microphone", "Microphone");  // starts at window end
  store.push(pcm(k10ms), 100'001, 0, "microphone", "Microphone");
  store.push(pcm(k10ms), 1, 0, "microphone", "Microphone");
  // A chunk counts when it ends after the window's start and starts before its end. The one
  // starting at 1 ends at 100,001 and overlaps by a single tick, and it comes second because it
  // was pushed later.
  auto got = store.read_window(100'000, 200'000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start_time, 100'001);
  EXPECT_EQ(got[1].start_time, 1);
  // Chunks of one source share their texts.
  EXPECT_EQ(got[0].source_id.get(), got[1].source_id.get());
  EXPECT_EQ(*got[0].label, "Microphone");
}

TEST(AudioChunkStoreLimits, TinyPushesUnderAStuckClockStayBounded) {
  AudioChunkStore store(30, 1);
  auto drops = total_queue_drops().load();
  // The time never advances, so nothing grows too old and the count limit alone must act: 100,000
  // pushes against 65,536 places leave 34,464 drops.
  for (int i = 0; i < 100'000; ++i) {
    store.push(pcm(4), 1000, 0, "microphone", "Microphone");
  }
  EXPECT_EQ(store.totals().first, store.max_chunks());
  EXPECT_EQ(total_queue_drops().load() - drops, 100'000 - store.max_chunks());
}

TEST(AudioChunkStoreLimits, PoisonedLocks) {
  AudioChunkStore store(30, 1);
  store.push(pcm(k10ms), 0, 0, "microphone", "Microphone");
  store.poison_text_list_for_test();
  // False means that nothing was evicted, not that the push failed: the chunk is stored, with its
  // own copies of the texts instead of shared ones.
  EXPECT_FALSE(store.push(pcm(k10ms), 100'000, 0, "microphone", "Microphone"));
  auto got = store.read_window(0, kMax);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].source_id.get(), got[1].source_id.get());  // private texts
  EXPECT_EQ(*got[1].source_id, "microphone");
  store.poison_chunk_lock_for_test();
  // Once the chunk lock is poisoned the store acts as empty: pushes store nothing, and reads and
  // totals return nothing instead of throwing.
  EXPECT_FALSE(store.push(pcm(k10ms), 0, 0, "microphone", "Microphone"));
  EXPECT_TRUE(store.read_window(0, kMax).empty());
  EXPECT_EQ(store.totals(), (std::pair<std::size_t, std::uint64_t>{0, 0}));
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
