#pragma once
// Answers of the stand-in service that the upload tests script.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fakes/common/fake_server.h"

namespace torvex::commands::cloud::testing {

using fakes::json_answer;

inline fakes::Answer plain_answer(int status, std::string body = {}) {
  fakes::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

/// The service's sticky answer to GET "/v1/clips/<remote>/thumbnail": the
/// image's signed address `url`.
inline fakes::Rule thumbnail_address_rule(std::string_view remote, const std::string& url) {
  return fakes::Rule{
      "GET",
      "/v1/clips/" + std::string(remote) + "/thumbnail",
      {json_answer(200, R"({"thumbnail_url":")" + url +
                            R"(","thumbnail_expires_at":[2026,348,8,4,33,0,0,0,0]})")},
      true};
}

/// One clip as GET "/v1/me/clips" lists it, created on `day` of 2026;
/// `more` holds the keys that vary (thumb_key, game, width).
inline std::string listed_clip(std::string_view id, std::string_view backend, std::string_view key,
                               std::string_view title, int day, std::string_view more) {
  return fmt::format(
      R"({{"id":"{}","user_id":"0190a1b2-0000-7e5f-8a9b-0c1d2e3f5a00","storage_backend":"{}",)"
      R"("storage_key":"{}","title":"{}","duration_s":12,"height":720,"fps":60,)"
      R"("size_bytes":1000,"visibility":"private","created_at":[2026,{},6,4,33,0,0,0,0],{}}})",
      id, backend, key, title, day, more);
}

/// What the service was asked, "METHOD /path" each, from request `from` on.
inline std::vector<std::string> request_trail(const fakes::FakeServer& server,
                                              std::size_t from = 0) {
  std::vector<std::string> out;
  auto all = server.requests();
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
  return out;
}

/// The first `size` bytes of a body the fake generates.
inline std::string generated_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  fakes::pattern_fill(0, out);
  return out;
}

/// The names in `dir`; none when it cannot be read.
inline std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

/// Starts an operation that answers through its continuation and waits for
/// the answer; no answer in `timeout` fails the test and stops the program.
template <typename T, typename Start>
std::expected<T, std::string> answer_of(
    Start start, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto future = promise->get_future();
  start([promise](std::expected<T, std::string> answer) { promise->set_value(std::move(answer)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    std::abort();
  }
  return future.get();
}

}  // namespace torvex::commands::cloud::testing
