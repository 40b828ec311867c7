/*
 * Turns a Range header into the bytes to send and wraps that choice in an HTTP answer. pick_range
 * works on the header text and the body size alone; file_answer measures the file, asks pick_range
 * and maps the outcome to 200, 206 or 416. The body is named by path, offset and length, so no
 * file bytes are read here.
 */
#include "tests/fakes/cloud_service/byte_ranges.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/src/base/text.h"

namespace torvex::fakes {

namespace {

// Takes a complete run of decimal digits: a sign, an inner blank, trailing text as in "12x" or a
// value over 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

RangePick pick_range(std::optional<std::string_view> header, std::uint64_t size) {
  using Kind = RangePick::Kind;
  const RangePick whole{Kind::whole, {0, size}};
  const RangePick unsatisfiable{Kind::unsatisfiable, {}};
  if (!header) return whole;
  std::string_view spec = base::trim_whitespace(*header);
  constexpr std::string_view kUnit = "bytes=";
  // Another unit, or a form we cannot read, is ignored as the RFC allows.
  if (!spec.starts_with(kUnit)) return whole;
  spec = base::trim_whitespace(spec.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view from = base::trim_whitespace(spec.substr(0, dash));
  std::string_view to = base::trim_whitespace(spec.substr(dash + 1));
  if (from.empty()) {
    auto suffix = number(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // A suffix longer than the body means all of it: of 200 bytes, "-50" gives first 150 and
    // length 50, "-500" gives first 0 and length 200.
    std::uint64_t length = std::min(*suffix, size);
    return {Kind::partial, {size - length, length}};
  }
  auto first = number(from);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return whole;
  }
  if (*first >= size) return unsatisfiable;
  // The end is inclusive: "100-999" of 200 bytes ends at 199, so the length is 199 - 100 + 1 =
  // 100. The check above rules out size 0, where size - 1 would wrap.
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {Kind::partial, {*first, end - *first + 1}};
}

Answer file_answer(const FakeRequest& request, const std::filesystem::path& file,
                   std::string_view content_type) {
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return Answer{.status = 404, .body = "no such file"};
  Answer a;
  a.headers = {{"Accept-Ranges", "bytes"}};
  RangePick pick = pick_range(request.header("Range"), size);
  switch (pick.kind) {
    case RangePick::Kind::unsatisfiable:
      a.status = 416;
      a.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return a;
    case RangePick::Kind::partial:
      a.status = 206;
      a.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", pick.range.first,
                                         pick.range.first + pick.range.length - 1, size));
      break;
    case RangePick::Kind::whole:
      a.status = 200;
      break;
  }
  a.headers.emplace_back("Content-Type", std::string(content_type));
  a.file = FileBody{file.string(), pick.range.first, pick.range.length};
  return a;
}

}  // namespace torvex::fakes
