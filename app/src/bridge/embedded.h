#pragma once
// The embedded web interface: every built file stored brotli-compressed in
// a table generated at build time, looked up by its path ("/index.html" is
// the entry page).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvex::bridge {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view content_type;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // decompressed
};

/// The file at `path`, or nullptr.
const EmbeddedFile* find_embedded(std::string_view path);

/// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

/// The decompressed bytes, or none when the stored stream is damaged.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace torvex::bridge
