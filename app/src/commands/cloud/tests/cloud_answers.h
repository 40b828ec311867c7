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

#include <gtest/gtest.h>

#include "tests/fakes/common/fake_server.h"

namespace torvex::commands::cloud::testing {

inline fakes::Answer json_answer(int status, std::string body) {
  fakes::Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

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
