#pragma once
// Serving a stored file as a browser's <video> asks for it: the Range header
// of one byte range ("bytes=a-b", "a-", "-n") answers 206 with Content-Range,
// a range past the end 416, no range (or one that cannot be read, or several,
// which no player sends) the whole file with 200. Accept-Ranges on all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

struct RangePick {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  ByteRange range;  // the bytes to send (whole: all of them)

  bool operator==(const RangePick&) const = default;
};

/// What a Range header value asks of a body of `size` bytes.
RangePick pick_range(std::optional<std::string_view> header, std::uint64_t size);

/// The answer to `request` for the file, streamed from disk; 404 when the
/// file is gone.
Answer file_answer(const FakeRequest& request, const std::filesystem::path& file,
                   std::string_view content_type);

}  // namespace torvex::fakes
