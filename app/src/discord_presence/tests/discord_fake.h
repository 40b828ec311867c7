#pragma once
// The Discord API and CDN fake of this test program: one loopback server
// for every test, since the module reads its origins once.

#include <cstdlib>

#include "tests/fakes/common/fake_server.h"

namespace torvex::discord_presence::testing {

inline fakes::FakeServer& discord_fake() {
  static auto* server = [] {
    auto* made = new fakes::FakeServer();
    ::setenv("TORVEX_DISCORD_API_ORIGIN", made->url().c_str(), 1);
    ::setenv("TORVEX_DISCORD_CDN_ORIGIN", made->url().c_str(), 1);
    return made;
  }();
  return *server;
}

}  // namespace torvex::discord_presence::testing
