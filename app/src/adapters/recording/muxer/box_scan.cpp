/*
 * Walks a file's outermost boxes by reading each header and jumping over the body, so the cost
 * depends on the number of boxes and not on their size. Two flags record whether a moov and an
 * mdat have been accepted whole, and in Read mode they decide if a bad header is an error or
 * simply the end of the list. Rewrite mode makes no such allowance. Error messages show box types
 * through a small UTF-8 decoder, since the four bytes can hold anything.
 */
#include "app/src/adapters/recording/muxer/box_scan.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Length of the valid UTF-8 sequence at `i`, or the length of the longest
// prefix that could still have begun one (0 for a byte that starts nothing),
// negated.
int utf8_sequence(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t b = s[i];
  if (b < 0x80) return 1;
  int need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // Only the second byte has narrower limits: E0 and F0 exclude overlong forms, ED excludes
    // surrogates and F4 excludes values above U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  int have = 0;
  for (int k = 1; k <= need; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -(have + 1);
    const std::uint8_t c = s[i + static_cast<std::size_t>(k)];
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    // The negated count covers the lead byte and the good bytes after it. For E2 82 41 it is -2,
    // so the first two bytes become one U+FFFD and 41 is decoded afresh.
    if (c < min || c > max) return -(have + 1);
    ++have;
  }
  return need + 1;
}

Mp4MuxError malformed(const std::array<std::uint8_t, 4>& type, std::uint64_t size, ScanFor use) {
  return Mp4MuxError::unsupported(fmt::format(
      "malformed MP4 box{}: type {} size {}",
      use == ScanFor::Rewrite ? " during faststart scan" : "", box_type_text(type), size));
}

}  // namespace

bool readable_past_end(std::span<const std::uint8_t> type, bool moov_seen) {
  if (!moov_seen || type.size() != 4) return false;
  if (std::memcmp(type.data(), "mdat", 4) == 0) return true;
  // A type with any character other than an ASCII letter, digit or space is taken as stray bytes.
  // A plausible type other than mdat stays an error, since real content may be cut off.
  return !std::all_of(type.begin(), type.end(), [](std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

bool Mp4TopLevelBox::is(std::string_view code) const {
  return code.size() == 4 && std::memcmp(type.data(), code.data(), 4) == 0;
}

std::string box_type_text(std::span<const std::uint8_t> type) {
  std::string out;
  std::size_t i = 0;
  while (i < type.size()) {
    const int n = utf8_sequence(type, i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(type.data() + i), static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      // A byte that can't begin a sequence returns 0 and must still advance by one, or the loop
      // would never end.
      i += n == 0 ? 1 : static_cast<std::size_t>(-n);
    }
  }
  return out;
}

MuxResult<std::vector<Mp4TopLevelBox>> scan_top_level_boxes(ByteSource& file,
                                                            std::uint64_t file_length,
                                                            ScanFor use) {
  std::vector<Mp4TopLevelBox> boxes;
  bool moov_seen = false, mdat_seen = false;
  std::uint64_t position = 0;
  // For reading, once the movie and its media data are whole, what follows
  // that is no box (bytes a tool appended) ends the file, as players read it.
  auto tail_ignored = [&] { return use == ScanFor::Read && moov_seen && mdat_seen; };
  // The length test comes first so that the subtraction cannot wrap for files under 8 bytes.
  while (file_length >= 8 && position <= file_length - 8) {
    std::array<std::uint8_t, 16> header{};
    if (auto read = file.read_exact_at(position, std::span(header).first(8)); !read) {
      return std::unexpected(Mp4MuxError::io(read.error()));
    }
    Mp4TopLevelBox box;
    std::memcpy(box.type.data(), header.data() + 4, 4);
    box.offset = position;
    const std::uint32_t small = read_u32(header, 0);
    if (small == 0) {
      // A box of size 0 takes all that remains and is therefore the last one scanned.
      box.size = file_length - position;
    } else if (small == 1) {
      if (auto read = file.read_exact_at(position + 8, std::span(header).subspan(8, 8)); !read) {
        return std::unexpected(Mp4MuxError::io(read.error()));
      }
      box.size = read_u64(header, 8);
      if (box.size < 16) {
        if (tail_ignored()) break;
        return std::unexpected(malformed(box.type, box.size, use));
      }
    } else {
      box.size = small;
      if (box.size < 8) {
        if (tail_ignored()) break;
        return std::unexpected(malformed(box.type, box.size, use));
      }
    }
    if (box.size > file_length - position && tail_ignored()) break;
    // Comparing with the remaining length avoids computing `position + size`, which a 64-bit size
    // could overflow.
    if (box.size > file_length - position) {
      if (use == ScanFor::Read && readable_past_end(box.type, moov_seen)) {
        if (box.is("mdat")) {
          // With the moov already seen, an mdat at 1000 claiming 5000 bytes in a 4000-byte file is
          // kept with size 3000.
          box.size = file_length - position;
          boxes.push_back(box);
        }
        break;
      }
      if (use == ScanFor::Read) {
        return std::unexpected(Mp4MuxError::unsupported(fmt::format(
            "truncated MP4: {} box of {} bytes at offset {} runs past the end ({} bytes)",
            box_type_text(box.type), box.size, position, file_length)));
      }
      return std::unexpected(malformed(box.type, box.size, use));
    }
    // Set only after the bounds checks, so a box that is cut short never counts as whole.
    moov_seen = moov_seen || box.is("moov");
    mdat_seen = mdat_seen || box.is("mdat");
    boxes.push_back(box);
    position += box.size;
  }
  return boxes;
}

}  // namespace torvex::adapters::recording::muxer
