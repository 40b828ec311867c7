#pragma once
// The frames of a desktop duplication: AcquireNextFrame, ReleaseFrame and
// the output's WaitForVBlank, over the scripted desktops of
// platform/dxgi/duplication_sim.h. The acquired image is a texture on the
// duplicating device, painted with the test pattern.

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"

namespace torvex::platform::dxgi {

inline constexpr win32::Hresult kDxgiErrorWaitTimeout = win32::hresult(0x887A0027);

/// DXGI_OUTDUPL_FRAME_INFO: what the duplication loop reads of it.
struct OutduplFrameInfo {
  /// QPC time of the last desktop image; 0 when the desktop did not change.
  std::int64_t last_present_time = 0;
  std::uint32_t accumulated_frames = 0;
};

struct AcquiredFrame {
  OutduplFrameInfo info;
  /// The desktop resource, already in its ID3D11Texture2D face.
  std::shared_ptr<d3d11::Texture2D> texture;
};

/// AcquireNextFrame. DXGI_ERROR_WAIT_TIMEOUT when no new image came within
/// `timeout_ms`; DXGI_ERROR_INVALID_CALL while a frame is held.
std::expected<AcquiredFrame, Error> acquire_next_frame(OutputDuplication& duplication,
                                                       std::uint32_t timeout_ms);
/// ReleaseFrame.
std::expected<void, Error> release_frame(OutputDuplication& duplication);
/// IDXGIOutput::WaitForVBlank.
std::expected<void, Error> wait_for_vblank(Output& output);

}  // namespace torvex::platform::dxgi
