#pragma once
// Answers of the stand-in service that the upload tests script.

#include <string>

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

}  // namespace torvex::commands::cloud::testing
