#pragma once
// Where the MP4 writers put their bytes: a small write/seek/position interface
// (so tests can count bytes instead of storing them), the file behind it, and
// a buffered writer over any sink. A sink may also take sample bytes by
// reference (a range of a file it already knows) instead of a copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace torvex::adapters::recording::muxer {

/// Bytes a sink has taken by reference: `length` bytes at `offset` of its
/// source `source`.
struct SinkReference {
  std::uint32_t source = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  /// Writes all of `bytes` at the current position.
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, std::error_code> seek(std::uint64_t offset) = 0;
  virtual std::expected<std::uint64_t, std::error_code> position() = 0;
  /// A reference to `bytes` when the sink can write them later without a
  /// copy; none (the default) when the caller must keep or write the bytes.
  virtual std::optional<SinkReference> refer(std::span<const std::uint8_t> /*bytes*/) {
    return std::nullopt;
  }
  /// Writes referenced bytes at the current position; only for references
  /// this sink made.
  virtual std::expected<void, std::error_code> write_reference(const SinkReference& /*ref*/) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  /// write, by reference where the sink can.
  std::expected<void, std::error_code> write_referring(std::span<const std::uint8_t> bytes) {
    if (auto ref = refer(bytes)) return write_reference(*ref);
    return write(bytes);
  }
};

/// A file opened for writing. Owns its descriptor; `close` reports the
/// result the destructor would swallow.
class FileSink final : public OutputSink {
 public:
  /// Creates or truncates `path`.
  static std::expected<FileSink, std::error_code> create(const std::filesystem::path& path);

  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() override;

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> seek(std::uint64_t offset) override;
  std::expected<std::uint64_t, std::error_code> position() override;
  /// Flushes the file to the storage device.
  std::expected<void, std::error_code> sync();
  std::expected<void, std::error_code> close();
  int native_handle() const { return fd_; }

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Collects small writes into one buffer of `capacity` bytes; writes at least
/// that large go straight to the sink. Nothing reaches the sink on
/// destruction: call `flush`.
class BufferedWriter {
 public:
  BufferedWriter(OutputSink& sink, std::size_t capacity);

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  /// write, or the buffer flushed and `bytes` passed by reference when the
  /// sink takes them so.
  std::expected<void, std::error_code> write_referring(std::span<const std::uint8_t> bytes);
  std::expected<void, std::error_code> flush();

 private:
  OutputSink& sink_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace torvex::adapters::recording::muxer
