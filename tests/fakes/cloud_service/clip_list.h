#pragma once
// The stand-in service's cloud library of an account: GET /v1/me/clips lists
// the clips its uploads committed, then the entries a test listed as raw JSON
// text (so an entry the program must refuse can be listed too); DELETE
// /v1/clips/<id> drops one and answers the service's DeleteClipResponse, or
// 404 when the service has no such clip. Not locked: the model calls it
// under its own lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_clips.h"

#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

class CloudClipList {
 public:
  using Committed = std::map<std::string, records::ClipResponse, std::less<>>;

  /// Whether the request is one of the list's routes.
  static bool handles(const FakeRequest& r);

  /// Appends one raw entry to every later listing.
  void add_entry(std::string raw_json);
  /// Forgets the listed entries (committed clips stay).
  void clear_entries();

  /// The answer to one of the routes for the signed-in `user`.
  Answer answer(const FakeRequest& r, Committed& committed, const records::UserResponse& user);

 private:
  std::vector<std::string> entries_;
};

}  // namespace torvex::fakes
