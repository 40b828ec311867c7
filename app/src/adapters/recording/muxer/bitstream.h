#pragma once
// Bit-level helpers of the Annex-B parser: start-code splitting, removal and
// insertion of emulation-prevention bytes, and MSB-first bit reading and
// writing. Nothing here reads outside the bytes it is given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace torvex::adapters::recording::muxer {

/// A NAL unit's place in its input: the bytes after its start code.
struct NalRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

/// NAL units separated by 00 00 01 / 00 00 00 01 start codes, in order. Bytes
/// before the first start code and empty units are dropped; zero bytes before
/// a start code stay in the preceding unit unless they belong to a 4-byte code.
std::vector<NalRange> split_nal_units(std::span<const std::uint8_t> data);

/// Removes the 03 of every 00 00 03 (the RBSP of a NAL unit's payload).
std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload);

/// Inserts 03 before any 00..03 byte that follows two zero bytes.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);

/// Reads bits MSB first; bit 0 is the top bit of byte 0.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  /// The next `count` (0..64) bits as a number, or none when the data ends
  /// first (the position then stays where the data ran out).
  std::optional<std::uint64_t> read_bits(unsigned count);
  std::optional<bool> read_flag();
  /// Exp-Golomb ue(v); also used to skip se(v). None past 63 leading zeros.
  std::optional<std::uint64_t> read_ue();
  bool skip_bits(std::uint64_t count);

  std::uint64_t position() const { return position_; }
  std::uint64_t bit_length() const { return static_cast<std::uint64_t>(data_.size()) * 8; }
  /// The bit at `index` (must be below bit_length()).
  bool bit_at(std::uint64_t index) const;

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t position_ = 0;
};

/// Appends bits MSB first; a partly filled last byte is padded with zeros.
class BitWriter {
 public:
  void write_bit(bool bit);
  void write_bits(std::uint64_t value, unsigned count);

  std::uint64_t bit_count() const { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

}  // namespace torvex::adapters::recording::muxer
