#pragma once
// The objects of one running Windows Graphics Capture, owned by the capture
// thread, and their ordered stop.

#include <memory>
#include <optional>

#include "app/src/adapters/recording/capture/delegates.h"
#include "app/src/adapters/recording/wgc_direct/resolve_monitor_target.h"
#include "platform/wgc/wgc.h"

namespace torvex::adapters::recording::capture {

struct WgcCapture {
  wgc_direct::CaptureTarget target;
  std::shared_ptr<platform::d3d11::Device> device;
  std::shared_ptr<platform::winrt::Direct3DDevice> direct3d_device;
  std::shared_ptr<platform::d3d11::DeviceContext> context;
  std::shared_ptr<platform::wgc::FramePool> pool;
  std::shared_ptr<platform::wgc::GraphicsCaptureSession> session;
  HaltFlag halt;
  SharedHandlerCell handler;
  std::shared_ptr<ErrorSlot> errors;
  std::optional<platform::wgc::EventToken> closed_token;
  std::optional<platform::wgc::EventToken> frame_arrived_token;
  bool started = false;

  WgcCapture() = default;
  WgcCapture(WgcCapture&&) = default;
  WgcCapture& operator=(WgcCapture&&) = default;
  /// Runs the stop steps for what is still held, ignoring their failures.
  ~WgcCapture();
};

/// Removes the FrameArrived registration and closes the pool, closes the
/// session, removes the Closed registration. A failing step ends the
/// calling thread abnormally with its message.
void stop_capture_session(WgcCapture& capture);

}  // namespace torvex::adapters::recording::capture
