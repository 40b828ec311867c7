/*
 * Supplies MP4 input for the muxer tests in two ways. ffmpeg_mp4 runs ffmpeg once per file name,
 * keeps the result in a temporary folder and hands out its path; the named fixtures are thin
 * wrappers that choose the arguments. synthetic_mp4 needs no encoder: it assembles ftyp, mdat and
 * moov in memory from a description, so tests can set table entries, edit lists and box order that
 * an encoder would not give them.
 */
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"

#include <stdlib.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer::test {
namespace {

// Owns a temporary directory for as long as the object lives. mkdtemp replaces the X characters in
// place, so the name must be a writable array, and the destructor takes the error_code overload so
// that a failed removal does not throw.
class FixtureFolder {
 public:
  FixtureFolder() {
    char name[] = "/tmp/torvex-mp4-fixtures-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = name;
  }
  ~FixtureFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

// 10 seconds at 30 frames per second give 300 pictures. With the 60-picture key interval used by
// the callers, a key frame falls every 2 seconds.
constexpr const char* kPicture =
    "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
    "-t 10 -pix_fmt yuv420p -c:a aac -b:a 64k";

Bytes full_box(std::string_view type, std::uint8_t version, const Bytes& payload) {
  return make_full_box(type, version, 0, payload);
}

}  // namespace

// The cache key is the name alone; args are ignored once a file exists, so a name must always go
// with the same arguments. The lock is held during the encode, so concurrent callers wait for one
// run instead of starting a second. A failed run throws and caches nothing, so the next call tries
// again.
const std::filesystem::path& ffmpeg_mp4(std::string_view name, std::string_view args) {
  // A function-local static: the folder is created on the first call and deleted with its files at
  // program exit.
  static FixtureFolder folder;
  static std::map<std::string, std::filesystem::path, std::less<>> made;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto it = made.find(name); it != made.end()) return it->second;
  const auto path = folder.root_ / name;
  const auto result = run_command(fmt::format("ffmpeg -nostdin -hide_banner -v error -y {} {}",
                                              args, shell_quote(path.string())));
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("ffmpeg failed for {}: {}", name, result.output));
  }
  // Map nodes do not move on insertion, so references returned earlier stay valid as more files
  // are added.
  return made.emplace(std::string(name), path).first->second;
}

const std::filesystem::path& h264_bframes_mp4() {
  // Equal key interval limits and a scene cut threshold of 0 keep key frames at exactly every 60
  // pictures. The B-frames make decode order differ from display order.
  return ffmpeg_mp4("h264_bf.mp4",
                    fmt::format("{} -c:v libx264 -preset veryfast -bf 2 -g 60 -keyint_min 60 "
                                "-sc_threshold 0 -f mp4",
                                kPicture));
}

const std::filesystem::path& hevc_bframes_mp4() {
  return ffmpeg_mp4("hevc_bf.mp4",
                    fmt::format("{} -c:v libx265 -preset ultrafast -x265-params "
                                "log-level=error:keyint=60:min-keyint=60:scenecut=0:bframes=2 "
                                "-tag:v hvc1 -f mp4",
                                kPicture));
}

const std::filesystem::path& fragmented_mp4() {
  // empty_moov leaves the sample tables in moov without samples, and frag_keyframe opens a new
  // fragment at each key frame.
  return ffmpeg_mp4("fragmented.mp4",
                    fmt::format("{} -c:v libx264 -preset ultrafast -g 60 -movflags "
                                "frag_keyframe+empty_moov -f mp4",
                                kPicture));
}

const std::filesystem::path& aac_only_mp4() {
  return ffmpeg_mp4("aac_only.mp4",
                    "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac -f mp4");
}

// Segment n shows seconds 2n to 2n + 2 of the same test picture, so index 1 covers 2 to 4 and
// consecutive segments continue one another. Its 60 pictures match the key interval of 60.
const std::filesystem::path& h264_segment_mp4(int index) {
  return ffmpeg_mp4(fmt::format("segment_{}.mp4", index),
                    fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 -ss {} -t 2 "
                                "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 60 "
                                "-video_track_timescale 90000 -f mp4",
                                2 * index));
}

Bytes sample_hvcc() {
  // A fixed head of 23 bytes. Its last byte, 3, is the number of arrays and must match the entries
  // appended below; each adds 1 + 2 + 2 + 3 = 8 bytes, for 47 in total.
  Bytes p = {1,  0x01, 0x60, 0,    0,    0,    0x90, 0, 0, 0,    0, 0,
             90, 0xF0, 0,    0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x07, 3};
  const std::pair<std::uint8_t, Bytes> arrays[] = {
      {0xA0, {0x40, 0x01, 0x0C}}, {0xA1, {0x42, 0x01, 0x01}}, {0xA2, {0x44, 0x01, 0xC1}}};
  for (const auto& [type, nal] : arrays) {
    put_u8(p, type);
    put_u16(p, 1);
    put_u16(p, static_cast<std::uint16_t>(nal.size()));
    put_bytes(p, nal);
  }
  return p;
}

Bytes synthetic_mp4(const SyntheticFile& file) {
  Bytes ftyp_payload;
  put_fourcc(ftyp_payload, "isom");
  put_u32(ftyp_payload, 512);
  put_fourcc(ftyp_payload, "isom");
  const Bytes ftyp = make_box("ftyp", ftyp_payload);

  Bytes media;
  std::vector<std::uint64_t> chunk_at;
  for (const SyntheticTrack& t : file.tracks) {
    // Records where the track's single chunk starts inside the mdat payload. With 10 samples of 5
    // bytes in the first track, the second starts at 50.
    chunk_at.push_back(media.size());
    media.insert(media.end(), std::size_t{t.sample_count} * t.sample_size, t.fill);
  }
  const Bytes mdat = make_box("mdat", media);

  // Builds the whole moov for a given file offset of the mdat payload. That offset only changes
  // the value in stco, not the size of a box, and the moov-first layout below relies on this.
  auto build_moov = [&](std::uint64_t mdat_payload_at) {
    Bytes moov = mvhd_box(file.mvhd_version1, file.movie_duration, 9);
    // mvhd_box writes timescale 1000; a test that needs another patches it.
    if (!file.mvhd_version1 && file.movie_timescale != 1000) {
      const std::uint32_t ts = file.movie_timescale;
      // The timescale sits after 8 header bytes, 4 of version and flags, and two 4-byte times,
      // which makes 20. Version 1 has 8-byte times and another offset, so it is not patched.
      for (int i = 0; i < 4; ++i) moov[20 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    }
    for (std::size_t k = 0; k < file.tracks.size(); ++k) {
      const SyntheticTrack& t = file.tracks[k];
      const bool audio = t.entry == "mp4a";
      TrackHeader th;
      th.track_id = t.track_id;
      th.duration = file.movie_duration;
      th.width = std::uint32_t{t.width} << 16;
      th.height = std::uint32_t{t.height} << 16;
      Bytes entry;
      if (audio) {
        Bytes esds;
        // Without an audio configuration the mp4a entry gets no esds box.
        if (t.asc) esds = esds_box(0, 128000, 96000, *t.asc);
        // The sample rate is 16.16 fixed point, so the timescale must stay at or below 65535 to
        // fit.
        entry = mp4a_sample_entry(2, t.timescale << 16, esds);
      } else if (t.entry == "avc1") {
        const Bytes avcc = make_box("avcC", Bytes{1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0,
                                                  0x1E, 1, 0, 2, 0x68, 0xCE});
        entry = visual_sample_entry("avc1", t.width, t.height, avcc);
      } else {
        // An entry type other than mp4a and avc1 takes this branch and carries the hvcC bytes from
        // the description unchanged.
        entry = visual_sample_entry(t.entry, t.width, t.height, make_box("hvcC", t.hvcc));
      }
      Bytes stts;
      put_u32(stts, static_cast<std::uint32_t>(t.stts.size()));
      for (auto [n, d] : t.stts) {
        put_u32(stts, n);
        put_u32(stts, d);
      }
      Bytes stbl = stsd_box(entry);
      put_bytes(stbl, full_box("stts", 0, stts));
      if (!t.ctts.empty()) {
        Bytes ctts;
        put_u32(ctts, static_cast<std::uint32_t>(t.ctts.size()));
        for (auto [n, o] : t.ctts) {
          put_u32(ctts, n);
          // Version 1 of ctts has signed offsets; the cast keeps the two's complement bits, so -1
          // is written as 0xFFFFFFFF.
          put_u32(ctts, static_cast<std::uint32_t>(o));
        }
        put_bytes(stbl, full_box("ctts", 1, ctts));
      }
      // An absent list and an empty one differ: without stss all samples count as sync samples,
      // while an stss with zero entries says that none are.
      if (t.stss) {
        Bytes stss;
        put_u32(stss, static_cast<std::uint32_t>(t.stss->size()));
        for (std::uint32_t s : *t.stss) put_u32(stss, s);
        put_bytes(stbl, full_box("stss", 0, stss));
      }
      Bytes stsc;
      // One entry: from chunk 1 on, all samples of the track in one chunk, sample description 1.
      put_u32(stsc, 1);
      put_u32(stsc, 1);
      put_u32(stsc, t.sample_count);
      put_u32(stsc, 1);
      put_bytes(stbl, full_box("stsc", 0, stsc));
      Bytes stsz;
      // Size 0 selects the per-sample table, which is written out even though the sizes are equal.
      put_u32(stsz, 0);
      put_u32(stsz, t.sample_count);
      for (std::uint32_t i = 0; i < t.sample_count; ++i) put_u32(stsz, t.sample_size);
      put_bytes(stbl, full_box("stsz", 0, stsz));
      Bytes stco;
      put_u32(stco, 1);
      put_u32(stco, static_cast<std::uint32_t>(mdat_payload_at + chunk_at[k]));
      put_bytes(stbl, full_box("stco", 0, stco));
      const Bytes minf = make_container(
          "minf", {audio ? smhd_box() : vmhd_box(), dinf_box(), make_box("stbl", stbl)});
      const Bytes mdia = make_container(
          "mdia", {mdhd_box(false, t.timescale, t.media_duration),
                   hdlr_box(audio ? "soun" : "vide", audio ? "Sound" : "Video"), minf});
      Bytes trak = tkhd_box(th);
      // The version 0 list takes precedence and may hold several edits; elst is used only when
      // that list is empty and gives one edit with 64-bit fields. A media time of -1 marks an
      // empty edit, and 0x00010000 is normal speed.
      if (!t.elst_v0.empty()) {
        Bytes elst;
        put_u32(elst, static_cast<std::uint32_t>(t.elst_v0.size()));
        for (auto [segment, media_time] : t.elst_v0) {
          put_u32(elst, segment);
          put_u32(elst, static_cast<std::uint32_t>(media_time));
          put_u32(elst, 0x00010000);
        }
        put_bytes(trak, make_box("edts", full_box("elst", 0, elst)));
      } else if (t.elst) {
        Bytes elst;
        put_u32(elst, 1);
        put_u64(elst, t.elst->first);
        put_u64(elst, static_cast<std::uint64_t>(t.elst->second));
        put_u32(elst, 0x00010000);
        put_bytes(trak, make_box("edts", full_box("elst", 1, elst)));
      }
      put_bytes(trak, mdia);
      put_bytes(moov, make_box("trak", trak));
    }
    return make_box("moov", moov);
  };

  Bytes out = ftyp;
  if (file.moov_first) {
    // The chunk offsets depend on the size of moov, so it is built once with offset 0 to measure
    // it and again with the real one. The 8 is the mdat header.
    const std::size_t moov_size = build_moov(0).size();
    put_bytes(out, build_moov(ftyp.size() + moov_size + 8));
    put_bytes(out, mdat);
  } else {
    put_bytes(out, mdat);
    // With mdat in front the payload offset is known at once: 20 bytes of ftyp plus the 8-byte
    // header put it at 28.
    put_bytes(out, build_moov(ftyp.size() + 8));
  }
  return out;
}

}  // namespace torvex::adapters::recording::muxer::test
