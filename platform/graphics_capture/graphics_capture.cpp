#include "platform/graphics_capture/graphics_capture.h"

#include "platform/graphics_capture/sim.h"
#include "platform/wgc/sim.h"
#include "platform/wgc/wgc.h"

namespace torvex::platform {

namespace sim::graphics_capture {

// The answer lives in the Graphics Capture stand-in, so both views agree.
void set_support(Support support, platform::win32::Hresult code) {
  sim::wgc::clear(sim::wgc::Point::IsSupported);
  switch (support) {
    case Support::Supported:
      sim::wgc::set_supported(true);
      break;
    case Support::Unsupported:
      sim::wgc::set_supported(false);
      break;
    case Support::QueryFails:
      sim::wgc::fail_at(sim::wgc::Point::IsSupported, code);
      break;
  }
}

void reset() { sim::wgc::reset(); }

}  // namespace sim::graphics_capture

namespace graphics_capture {

std::expected<bool, win32::Error> is_supported() { return wgc::is_capture_supported(); }

}  // namespace graphics_capture
}  // namespace torvex::platform
