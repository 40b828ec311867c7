#include "platform/graphics_capture/graphics_capture.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/graphics_capture/sim.h"

namespace torvex::platform {
namespace {

struct Script {
  sim::graphics_capture::Support support;
  win32::Hresult code;
};

std::mutex script_mutex;
std::optional<Script> script;  // guarded by script_mutex

Script current() {
  {
    std::lock_guard lock(script_mutex);
    if (script) return *script;
  }
  using sim::graphics_capture::Support;
  const char* env = std::getenv("TORVEX_SIM_GRAPHICS_CAPTURE");
  std::string_view value = env ? env : "";
  if (value == "unsupported") return {Support::Unsupported, win32::kSOk};
  if (value == "fail") return {Support::QueryFails, win32::kEFail};
  return {Support::Supported, win32::kSOk};
}

}  // namespace

namespace sim::graphics_capture {

void set_support(Support support, win32::Hresult code) {
  std::lock_guard lock(script_mutex);
  script = Script{support, code};
}

void reset() {
  std::lock_guard lock(script_mutex);
  script.reset();
}

}  // namespace sim::graphics_capture

namespace graphics_capture {

std::expected<bool, win32::Error> is_supported() {
  auto s = current();
  switch (s.support) {
    case sim::graphics_capture::Support::Supported:
      return true;
    case sim::graphics_capture::Support::Unsupported:
      return false;
    case sim::graphics_capture::Support::QueryFails:
      break;
  }
  return std::unexpected(win32::Error{s.code});
}

}  // namespace graphics_capture
}  // namespace torvex::platform
