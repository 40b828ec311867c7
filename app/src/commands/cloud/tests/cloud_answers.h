#pragma once
// Answers of the stand-in service that the upload tests script.

#include <string>
#include <string_view>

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

}  // namespace torvex::commands::cloud::testing
