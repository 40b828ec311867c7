#pragma once
// Where the encoder writes the open segment's bytes: memory (taken out at
// every rotation) or a segment file.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace torvex::adapters::recording::native_encoder {

class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual std::expected<void, std::error_code> append(std::span<const std::uint8_t> bytes) = 0;
};

/// The bytes of the open segment in memory.
class MemorySegmentSink final : public SegmentSink {
 public:
  std::expected<void, std::error_code> append(std::span<const std::uint8_t> bytes) override;
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  /// Room for an expected segment, so appends do not reallocate.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
  std::size_t capacity() const { return bytes_.capacity(); }
  /// The segment's bytes; the sink is empty afterwards.
  std::vector<std::uint8_t> take();

 private:
  std::vector<std::uint8_t> bytes_;
};

/// An open segment file, written as the bytes come.
class FileSegmentSink final : public SegmentSink {
 public:
  static std::expected<std::unique_ptr<FileSegmentSink>, std::error_code> create(
      const std::filesystem::path& path);
  ~FileSegmentSink() override;
  std::expected<void, std::error_code> append(std::span<const std::uint8_t> bytes) override;
  /// Flushes and closes; later appends fail.
  std::expected<void, std::error_code> close();

 private:
  explicit FileSegmentSink(std::FILE* file) : file_(file) {}
  std::FILE* file_ = nullptr;
};

}  // namespace torvex::adapters::recording::native_encoder
