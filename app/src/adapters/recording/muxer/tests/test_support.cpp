/*
 * Supplies the muxer tests with inputs, a private environment and ways to inspect results. Encoded
 * streams come from running ffmpeg once per parameter set; they are cached for the life of the
 * process under one mutex, and their files sit in a directory removed at exit. Other helpers cut
 * those streams into frames or segments and wrap them as packets with 100-ns timestamps. Outputs
 * are examined by parsing the MP4 box tree, by recording writes in a sink, or by running ffprobe
 * and ffmpeg. Box nodes refer to the caller's buffer, which must stay alive while they are used.
 */
#include "app/src/adapters/recording/muxer/tests/test_support.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

namespace torvex::adapters::recording::muxer::test {
namespace {

// An unset or empty TMPDIR falls back to /tmp. With in_memory the directory goes to /dev/shm if
// that is writable, and otherwise quietly stays on the normal base, so callers cannot rely on
// memory backing.
std::filesystem::path make_temp_dir(std::string_view prefix, bool in_memory = false) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  if (in_memory && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
  std::string pattern = fmt::format("{}/{}XXXXXX", base, prefix);
  // mkdtemp replaces the six X characters in place, so pattern must be a writable string and
  // afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Fixture files of this process, removed at exit.
class FixtureDir {
 public:
  FixtureDir() : root_(make_temp_dir("torvex-muxer-fixtures-")) {}
  // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
  ~FixtureDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Created on first use, so a run that needs no encoded fixture makes no directory.
const std::filesystem::path& fixture_dir() {
  static FixtureDir dir;
  return dir.root();
}

// One lock serves all the stream caches and is held while ffmpeg runs, so a second thread waits
// for the result instead of encoding it again. It is not recursive: code called under it must not
// ask for another cached stream.
std::mutex& fixture_mutex() {
  static std::mutex m;
  return m;
}

// Runs ffmpeg into the fixture directory and returns the file's bytes. Only the output path is
// quoted here; ffmpeg_args goes into the command as it stands, so callers quote whatever needs it.
// Names must differ between streams, because -y overwrites. A failed run throws before anything
// reaches a cache.
Bytes make_fixture(const std::string& name, const std::string& ffmpeg_args) {
  const auto out = fixture_dir() / name;
  const auto result = run_command(fmt::format("ffmpeg -nostdin -hide_banner -v error -y {} {}",
                                              ffmpeg_args, shell_quote(out.string())));
  if (result.exit_code != 0) {
    throw std::runtime_error(fmt::format("ffmpeg failed for {}: {}", name, result.output));
  }
  return read_file(out);
}

}  // namespace

// Points HOME and the XDG directories at a fresh tree until destruction. The environment belongs
// to the whole process, so overlapping instances must be destroyed in reverse order; otherwise the
// later destructor restores paths of a tree that is already gone.
TempHome::TempHome(bool in_memory) : root_(make_temp_dir("torvex-muxer-test-", in_memory)) {
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* old = std::getenv(name);
    // The value is copied because the pointer from getenv may become invalid once setenv runs. An
    // unset variable is stored as nullopt, apart from an empty one, so that it can be unset again.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  const auto home = root_ / "home";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(home / ".cache");
  std::filesystem::create_directories(home / ".local/state");
  std::filesystem::create_directories(root_ / "run");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Loads the whole file at once, with the buffer sized from the file system; throws if the file
// cannot be opened.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Bytes out(static_cast<std::size_t>(std::filesystem::file_size(path)));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Returns a marker word for a file that cannot be opened, so before-and-after comparisons also
// work for a file that should not exist.
std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // The last read usually comes up short and sets the fail state, yet its bytes still have to be
  // hashed, hence gcount. A 2.5 MiB file takes two full reads and one of 0.5 MiB.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return hex_of(std::span<const std::uint8_t>(digest, length));
}

// Characters that are not hex digits are skipped, so spaced text works: "40 01" gives two bytes. A
// digit waits in high until its partner arrives, even across a separator, and an unpaired last
// digit is dropped.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Equal -g and -keyint_min with scene cuts turned off put a keyframe at exactly each keyint-th
// frame, and -bf 0 keeps decode order equal to display order. The returned reference stays valid
// because map nodes do not move and nothing is erased.
const Bytes& x264_stream(int frames, int keyint, bool lossless) {
  static std::map<std::tuple<int, int, bool>, Bytes> cache;
  std::lock_guard lock(fixture_mutex());
  auto key = std::make_tuple(frames, keyint, lossless);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto bytes = make_fixture(
        fmt::format("x264_{}_{}_{}.h264", frames, keyint, lossless),
        fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v {} -pix_fmt yuv420p "
                    "-c:v libx264 -preset ultrafast -bf 0 -g {} -keyint_min {} -sc_threshold 0 "
                    "{} -f h264",
                    frames, keyint, keyint, lossless ? "-qp 0" : ""));
    it = cache.emplace(key, std::move(bytes)).first;
  }
  return it->second;
}

// The params are extra x265 options joined by colons, and are part of the cache key.
// repeat-headers=1 writes the parameter sets again at each keyframe, which split_at_keyframes
// relies on to find its cuts.
const Bytes& x265_stream(int frames, int keyint, std::string_view params) {
  static std::map<std::string, Bytes> cache;
  std::lock_guard lock(fixture_mutex());
  const std::string key = fmt::format("{}_{}_{}", frames, keyint, params);
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::string x265 = fmt::format(
        "keyint={}:min-keyint={}:scenecut=0:bframes=0:open-gop=0:repeat-headers=1:log-level=error",
        keyint, keyint);
    if (!params.empty()) x265 += fmt::format(":{}", params);
    auto bytes = make_fixture(
        fmt::format("x265_{}.h265", cache.size()),
        fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 -frames:v {} -pix_fmt yuv420p "
                    "-c:v libx265 -preset ultrafast -x265-params {} -f hevc",
                    frames, shell_quote(x265)));
    it = cache.emplace(key, std::move(bytes)).first;
  }
  return it->second;
}

// Returns exactly count raw AAC frames without ADTS headers, or throws if the encoder produced
// fewer.
const std::vector<Bytes>& aac_frames(int count) {
  static std::map<int, std::vector<Bytes>> cache;
  std::lock_guard lock(fixture_mutex());
  auto it = cache.find(count);
  if (it != cache.end()) return it->second;
  // Asks for four frames more than needed, at 1024 samples each: count 46 gives 50 × 1024 / 48000,
  // about 1.0667 s. The surplus is cut off below.
  const double seconds = (count + 4) * 1024.0 / 48000.0;
  const Bytes adts = make_fixture(
      fmt::format("aac_{}.aac", count),
      fmt::format("-f lavfi -i sine=frequency=440:sample_rate=48000 -t {:.4f} -ac 2 -ar 48000 "
                  "-c:a aac -b:a 160k -f adts",
                  seconds));
  std::vector<Bytes> frames = adts_frames(adts);
  if (static_cast<int>(frames.size()) < count) throw std::runtime_error("too few AAC frames");
  frames.resize(static_cast<std::size_t>(count));
  return cache.emplace(count, std::move(frames)).first->second;
}

// Splits an ADTS stream into payloads, dropping the headers. Fewer than 7 bytes left at the end
// are ignored, while a bad sync word or length throws.
std::vector<Bytes> adts_frames(std::span<const std::uint8_t> adts) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (at + 7 <= adts.size()) {
    if (adts[at] != 0xFF || (adts[at + 1] & 0xF0) != 0xF0) {
      throw std::runtime_error("bad ADTS sync");
    }
    // The bit means "protection absent", so 0 says that a 2-byte CRC follows the 7-byte header.
    const bool has_crc = (adts[at + 1] & 0x01) == 0;
    const std::size_t header = has_crc ? 9 : 7;
    // The 13-bit length is spread over three bytes and includes the header. With low bits 0 in the
    // first, 0x2E in the second and 0x7F in the third it is 46 × 8 + 3 = 371, leaving 364 payload
    // bytes after a 7-byte header.
    const std::size_t length =
        ((adts[at + 3] & 0x03) << 11) | (adts[at + 4] << 3) | (adts[at + 5] >> 5);
    // A length below the header size would give a reversed range, and a length of 0 would keep the
    // loop in place.
    if (length < header || at + length > adts.size()) throw std::runtime_error("bad ADTS frame");
    frames.emplace_back(adts.begin() + static_cast<std::ptrdiff_t>(at + header),
                        adts.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

// The segments joined together give back the whole stream. With markers at 40 and 900 in 2000
// bytes they are 0 to 900 and 900 to 2000. A stream without a marker gives an empty list.
std::vector<Bytes> split_at_keyframes(const Bytes& stream, bool hevc) {
  // The first parameter set of a keyframe: an H.264 SPS (67) or an HEVC VPS
  // (40 01), behind a 4-byte start code.
  const Bytes marker = hevc ? Bytes{0, 0, 0, 1, 0x40, 0x01} : Bytes{0, 0, 0, 1, 0x67};
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + marker.size() <= stream.size(); ++i) {
    if (std::memcmp(stream.data() + i, marker.data(), marker.size()) == 0) cuts.push_back(i);
  }
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    // The first segment also keeps what came before its parameter sets.
    const std::size_t begin = k == 0 ? 0 : cuts[k];
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                     stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

std::vector<audio::AacPacket> aac_packets(std::span<const Bytes> frames, std::int64_t start) {
  std::vector<audio::AacPacket> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    audio::AacPacket p;
    p.bytes = std::make_shared<const Bytes>(frames[i]);
    // Computed from the index instead of by adding durations, so rounding does not pile up: frame
    // 1 starts at 213333 and frame 3 at 640000, where three rounded steps would give 639999.
    p.start_time = start + static_cast<std::int64_t>(i) * 10'000'000 * 1024 / 48000;
    p.duration = kAacFrameTicks;
    p.sample_rate = 48000;
    p.channel_count = 2;
    out.push_back(std::move(p));
  }
  return out;
}

// Builds a segment whose data lives in shared memory; the path is just a label. Frame rate and
// size match the 320x240, 30 fps streams made above, so other input would contradict them.
RingSegment memory_segment(const Bytes& bytes, std::string_view label,
                           std::vector<std::int64_t> stamps, bool finalized) {
  RingSegment s;
  s.path = "memory-segment";
  s.memory = std::make_shared<const Bytes>(bytes);
  s.frame_timestamps = std::move(stamps);
  s.codec.container_label = std::string(label);
  s.fps = 30;
  s.width = 320;
  s.height = 240;
  s.finalized = finalized;
  return s;
}

// Cycles through steps, which lets a test imitate uneven frame spacing: steps 333333 and 333334
// from 0 give 0, 333333, 666667. The steps must not be empty unless count is 0, since the index is
// taken modulo their number.
std::vector<std::int64_t> stamps_from(std::int64_t start, std::size_t count,
                                      std::span<const std::int64_t> steps) {
  std::vector<std::int64_t> out;
  std::int64_t t = start;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(t);
    t += steps[i % steps.size()];
  }
  return out;
}

// Reads big-endian without a bounds check; the caller must have four bytes from at. Widening
// before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

// Gives the first direct child of that type, or null. The pointer is good only as long as this
// node's child list is left alone.
const BoxNode* BoxNode::child(std::string_view t) const {
  for (const auto& c : children) {
    if (c.type == t) return &c;
  }
  return nullptr;
}

std::vector<std::string> BoxNode::child_types() const {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c.type);
  return out;
}

// Parses sibling boxes and recurses into known containers. The base is the file position of
// bytes[0], so offsets in nested nodes stay absolute while the spans get narrower.
std::vector<BoxNode> walk_boxes(std::span<const std::uint8_t> bytes, std::size_t base) {
  std::vector<BoxNode> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    BoxNode node;
    std::uint64_t size = be32(bytes, at);
    node.type.assign(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    // Size 1 means that a 64-bit size follows the type, making the header 16 bytes. Size 0 means
    // that the box runs to the end of the enclosing range.
    if (size == 1) {
      size = be64(bytes, at + 8);
      node.header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // Stops at the first impossible size and keeps the boxes found so far. Comparing with the
    // bytes left, not with at + size, avoids overflow for huge sizes, and a size below the header
    // could stall the loop.
    if (size < node.header || size > bytes.size() - at) break;
    node.offset = base + at;
    node.size = static_cast<std::size_t>(size);
    node.bytes = bytes.subspan(at, node.size);
    std::size_t skip = 0;
    bool container = false;
    for (std::string_view c : {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts"}) {
      container = container || node.type == c;
    }
    // These boxes have fixed fields ahead of their children: 8 bytes of version, flags and count
    // for stsd and dref, 78 for a video sample entry, 28 for an audio one. Children of an avc1 at
    // offset 500 with an 8-byte header therefore start at 586.
    if (node.type == "stsd" || node.type == "dref") {
      container = true;
      skip = 8;
    } else if (node.type == "avc1" || node.type == "hvc1" || node.type == "hev1") {
      container = true;
      skip = 78;
    } else if (node.type == "mp4a") {
      container = true;
      skip = 28;
    }
    if (container && node.header + skip <= node.size && node.type != "mdat") {
      node.children =
          walk_boxes(node.bytes.subspan(node.header + skip), node.offset + node.header + skip);
    }
    out.push_back(std::move(node));
    at += static_cast<std::size_t>(size);
  }
  return out;
}

// Follows a slash-separated path, taking the first match at each level without going back. If the
// first trak lacks the rest of the path the result is null, even when a second trak has it.
const BoxNode* find_box(const std::vector<BoxNode>& top, std::string_view path) {
  const std::vector<BoxNode>* level = &top;
  const BoxNode* found = nullptr;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view name =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    found = nullptr;
    for (const auto& n : *level) {
      if (n.type == name) {
        found = &n;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    level = &found->children;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return found;
}

namespace {
// Adds a node before its descendants, so matches come out in file order. The pointers refer into
// the tree passed in, which must outlive them.
void collect(const std::vector<BoxNode>& nodes, std::string_view type,
             std::vector<const BoxNode*>& out) {
  for (const auto& n : nodes) {
    if (n.type == type) out.push_back(&n);
    collect(n.children, type, out);
  }
}
}  // namespace

std::vector<const BoxNode*> find_all(const std::vector<BoxNode>& top, std::string_view type) {
  std::vector<const BoxNode*> out;
  collect(top, type, out);
  return out;
}

// Seeks from header to header, so a large mdat is never loaded. A short read or an impossible size
// ends the list early.
std::vector<std::string> top_level_types(const std::filesystem::path& path) {
  // Headers only: the files can be large.
  std::ifstream in(path, std::ios::binary);
  const std::uint64_t length = std::filesystem::file_size(path);
  std::vector<std::string> out;
  std::uint64_t at = 0;
  while (at + 8 <= length) {
    std::uint8_t header[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(header), 8);
    std::uint64_t size = be32(header, 0);
    if (size == 1) {
      in.read(reinterpret_cast<char*>(header + 8), 8);
      size = be64(header, 8);
    } else if (size == 0) {
      size = length - at;
    }
    if (!in || size < 8 || size > length - at) break;
    out.emplace_back(reinterpret_cast<const char*>(header + 4), 4);
    at += size;
  }
  return out;
}

// A write that would pass fail_at fails as a whole and leaves the position unchanged: with a limit
// of 100 and position 90, 10 bytes succeed and 11 report a full device. Writes above keep_limit_
// are counted but their bytes are dropped, which keeps memory small for large outputs.
std::expected<void, std::error_code> CountingSink::write(std::span<const std::uint8_t> bytes) {
  if (fail_at && position_ + bytes.size() > *fail_at) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  if (bytes.size() <= keep_limit_) kept_.emplace_back(position_, Bytes(bytes.begin(), bytes.end()));
  position_ += bytes.size();
  // Length is the furthest position written, so seeking back to patch a header does not shrink it.
  length_ = std::max(length_, position_);
  return {};
}

std::expected<void, std::error_code> CountingSink::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

// Searches from the newest write, so a box written again later wins. It finds only boxes whose
// header begins a kept write, and returns that whole write, or nothing if there is no match.
Bytes CountingSink::kept_box(std::string_view type) const {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    const Bytes& b = it->second;
    if (b.size() >= 8 && std::string_view(reinterpret_cast<const char*>(b.data() + 4), 4) == type) {
      return b;
    }
  }
  return {};
}

// Replays the kept writes in order, so later bytes replace earlier ones. Positions never written
// or not kept read as 0. For offset 8, a 4-byte write at 6 supplies just the first two result
// bytes.
Bytes CountingSink::read(std::uint64_t offset, std::size_t n) const {
  Bytes out(n, 0);
  for (const auto& [at, bytes] : kept_) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::uint64_t pos = at + i;
      if (pos >= offset && pos < offset + n) out[static_cast<std::size_t>(pos - offset)] = bytes[i];
    }
  }
  return out;
}

// Turns each [STREAM] block into one key-to-value record. Text before the first block is ignored,
// and a value keeps any further equals signs because the split is at the first one.
std::vector<ProbeRecord> probe_streams(const std::filesystem::path& path) {
  const auto result =
      run_command(fmt::format("ffprobe -v error -show_streams {}", shell_quote(path.string())));
  std::vector<ProbeRecord> out;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "[STREAM]") {
      out.emplace_back();
    } else if (!out.empty() && line.find('=') != std::string::npos) {
      const auto eq = line.find('=');
      out.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// Returns one string per packet in the order ffprobe prints them. The stream and field go into the
// command unquoted, so they must be plain specifiers.
std::vector<std::string> probe_packets(const std::filesystem::path& path, std::string_view stream,
                                       std::string_view field) {
  const auto result = run_command(
      fmt::format("ffprobe -v error -select_streams {} -show_entries packet={} -of csv=p=0 {}",
                  stream, field, shell_quote(path.string())));
  std::vector<std::string> out;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Decodes the whole file and discards the result. At log level error a decode without errors
// prints nothing, so tests can look for an empty string.
std::string decode_errors(const std::filesystem::path& path) {
  return run_command(
             fmt::format("ffmpeg -nostdin -v error -i {} -f null -", shell_quote(path.string())))
      .output;
}

// Runs body in a forked process, so that a crash or its memory use stays apart from the test
// process. An empty message means success and exit code 0; text or an exception gives 1. The child
// leaves through _exit, which skips static destructors, so it does not delete the fixture
// directory that the parent still uses.
ChildResult run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message;
    // Nothing may escape into the test framework's copy in this process.
    try {
      message = body();
    } catch (const std::exception& e) {
      message = std::string("exception: ") + e.what();
    } catch (...) {
      message = "unknown exception";
    }
    (void)!::write(fds[1], message.data(), message.size());
    ::close(fds[1]);
    ::_exit(message.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  // Reads to end of file before waiting: a message larger than the pipe's buffer would block the
  // child, and waiting first would then never finish. The end arrives only because the parent has
  // closed its own write end.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    result.message.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  // For a child killed by a signal the code is the signal number, so exited must be checked before
  // code is read as an exit status.
  result.code = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

// Linux reports ru_maxrss in KiB, hence the factor 1024. It is a peak, so memory already freed
// still counts.
std::uint64_t peak_rss_bytes() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace torvex::adapters::recording::muxer::test
