#include "platform/sim/known_folders.h"

#include <atomic>

namespace torvex::platform::sim::known_folders {
namespace {

std::atomic<bool> g_roaming{false};
std::atomic<bool> g_local{false};
std::atomic<bool> g_temp{false};

}  // namespace

void fail_roaming(bool fail) { g_roaming = fail; }
void fail_local(bool fail) { g_local = fail; }
void fail_temp(bool fail) { g_temp = fail; }

void reset() {
  g_roaming = false;
  g_local = false;
  g_temp = false;
}

bool roaming_fails() { return g_roaming; }
bool local_fails() { return g_local; }
bool temp_fails() { return g_temp; }

}  // namespace torvex::platform::sim::known_folders
