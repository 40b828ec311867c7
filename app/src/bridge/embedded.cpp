/*
 * Finds a built-in file by binary search in a table linked in from generated code and expands its
 * brotli bytes into a new string on each call, keeping no copy.
 */
#include "app/src/bridge/embedded.h"

#include <algorithm>

#include <brotli/decode.h>

namespace torvex::bridge {

// Defined by the generated table (embedded_table.cpp in the build folder).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

std::span<const EmbeddedFile> embedded_files() { return {kEmbeddedFiles, kEmbeddedFileCount}; }

const EmbeddedFile* find_embedded(std::string_view path) {
  auto files = embedded_files();
  // Works only while the table is sorted by path in plain byte order; otherwise files that exist
  // would seem missing.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream that ends short of the recorded size counts as damaged, since zero bytes would fill
  // the rest.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) return std::nullopt;
  return out;
}

}  // namespace torvex::bridge
