/*
 * Finds NAL units in a byte stream and converts their payloads to and from the escaped form, then
 * reads or writes single bits. Splitting walks from one start code to the next and yields offsets
 * into the input, while the escape functions build new buffers. The reader reports running out of
 * data through empty results or false instead of reading on.
 */
#include "app/src/adapters/recording/muxer/bitstream.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvex::adapters::recording::muxer {
namespace {

struct StartCode {
  std::size_t begin = 0;  // first byte of the code
  std::size_t end = 0;    // first byte after it
};

// The first index j >= i with bytes j-2, j-1, j = 00 00 01 (i >= 2).
std::size_t find_start_code_end(const std::uint8_t* d, std::size_t size, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen candidates at a time; in coded data start codes are rare.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  // The loads reach back to i - 2 and forward to i + 15, so this needs i >= 2 and sixteen bytes
  // left.
  for (; i + 16 <= size; i += 16) {
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i before1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i - 1));
    const __m128i before2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i - 2));
    const __m128i hit =
        _mm_and_si128(_mm_cmpeq_epi8(at, one),
                      _mm_and_si128(_mm_cmpeq_epi8(before1, zero), _mm_cmpeq_epi8(before2, zero)));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for index i + k, so the lowest set bit is the earliest match.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  // Handles the tail shorter than sixteen bytes, or the whole input without SSE2, by jumping from
  // one 01 byte to the next. Returning `size` means no match.
  while (i < size) {
    const void* hit = std::memchr(d + i, 0x01, size - i);
    if (hit == nullptr) return size;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (d[i - 1] == 0 && d[i - 2] == 0) return i;
    ++i;
  }
  return size;
}

// The first start code at or after `from`. A 4-byte code is a 3-byte code
// with a zero in front that is not before `from`.
std::optional<StartCode> next_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t size = data.size();
  // The size test comes first because size - 3 would wrap on shorter input.
  if (size < 3 || from > size - 3) return std::nullopt;
  const std::size_t i = find_start_code_end(data.data(), size, from + 2);
  if (i >= size) return std::nullopt;
  const std::size_t q = i - 2;
  // For 00 00 00 01 searched from 0, the 01 is at 3 and q is 1; the zero at 0 joins the code,
  // giving begin 0 and end 4.
  if (q > from && data[q - 1] == 0) return StartCode{q - 1, i + 1};
  return StartCode{q, i + 1};
}

}  // namespace

// Each code found as the end of one unit is reused as the start of the next. For 00 00 01 67 00 00
// 00 01 68 the ranges are offset 3, size 1 and offset 8, size 1.
std::vector<NalRange> split_nal_units(std::span<const std::uint8_t> data) {
  std::vector<NalRange> units;
  auto code = next_start_code(data, 0);
  while (code) {
    const std::size_t begin = code->end;
    auto next = next_start_code(data, begin);
    const std::size_t end = next ? next->begin : data.size();
    if (end > begin) units.push_back({begin, end - begin});
    code = next;
  }
  return units;
}

std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  std::size_t i = 0;
  while (i < payload.size()) {
    if (i + 2 < payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      // Skipping all three bytes restarts the zero count, so 00 00 03 00 00 03 becomes four zeros.
      i += 3;
      continue;
    }
    out.push_back(payload[i]);
    ++i;
  }
  return out;
}

std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      // The inserted byte breaks the run, and the count restarts with the byte that follows: four
      // zeros become 00 00 03 00 00.
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

bool BitReader::bit_at(std::uint64_t index) const {
  return (data_[static_cast<std::size_t>(index / 8)] >> (7 - index % 8)) & 1;
}

std::optional<std::uint64_t> BitReader::read_bits(unsigned count) {
  if (count > 64) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (position_ >= bit_length()) return std::nullopt;
    value = (value << 1) | static_cast<std::uint64_t>(bit_at(position_));
    ++position_;
  }
  return value;
}

std::optional<bool> BitReader::read_flag() {
  auto bit = read_bits(1);
  if (!bit) return std::nullopt;
  return *bit != 0;
}

// Counts n leading zeros, then reads n more bits and adds 2^n - 1. For 00101, n is 2 and the rest
// is 01, so the result is 3 + 1 = 4.
std::optional<std::uint64_t> BitReader::read_ue() {
  unsigned zeros = 0;
  while (true) {
    auto bit = read_bits(1);
    if (!bit) return std::nullopt;
    if (*bit == 1) break;
    // Stopping here keeps the shift below at 63 or less; shifting a 64-bit value by 64 is
    // undefined.
    if (++zeros == 64) return std::nullopt;
  }
  if (zeros == 0) return 0;
  auto rest = read_bits(zeros);
  if (!rest) return std::nullopt;
  return ((std::uint64_t{1} << zeros) - 1) + *rest;
}

bool BitReader::skip_bits(std::uint64_t count) {
  // Comparing with the bits left avoids overflow in position_ + count. A failed skip moves to the
  // end, so later reads of one or more bits fail as well.
  if (count > bit_length() - position_) {
    position_ = bit_length();
    return false;
  }
  position_ += count;
  return true;
}

void BitWriter::write_bit(bool bit) {
  // A multiple of eight means the last byte is full or none exists yet. The new byte starts as
  // zero, so only 1 bits need setting.
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
  ++bits_;
}

// `count` must be at most 64, since a wider shift is undefined; higher bits of `value` are
// ignored.
void BitWriter::write_bits(std::uint64_t value, unsigned count) {
  for (unsigned i = count; i > 0; --i) write_bit((value >> (i - 1)) & 1);
}

}  // namespace torvex::adapters::recording::muxer
