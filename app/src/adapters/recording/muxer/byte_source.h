#pragma once
// Random-access reading for the MP4 readers: a file or bytes in memory, read
// only in exact ranges, never past the end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace torvex::adapters::recording::muxer {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Fills `out` from `offset`; data that ends first gives end_of_file_error().
  virtual std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> out) = 0;
  virtual std::expected<std::uint64_t, std::error_code> length() = 0;
  /// All bytes, when they are in memory (readers copy from them directly).
  virtual std::optional<std::span<const std::uint8_t>> view() const { return std::nullopt; }
};

/// A file opened read-only; closed by `close` or the destructor.
class FileSource final : public ByteSource {
 public:
  static std::expected<FileSource, std::error_code> open(const std::filesystem::path& path);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> length() override;
  void close();
  int native_handle() const { return fd_; }

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Borrowed bytes; they must outlive the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> length() override { return bytes_.size(); }
  std::optional<std::span<const std::uint8_t>> view() const override { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace torvex::adapters::recording::muxer
