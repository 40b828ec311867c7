/*
 * Builds the display texts of the capture layer's errors. Platform, device and session errors are
 * flattened to text when they are wrapped, so only a kind and a string travel upwards and each
 * outer layer puts its own prefix before the inner text. Kinds with a fixed sentence ignore the
 * detail string.
 */
#include "app/src/adapters/recording/capture/errors.h"

#include "capture/device.h"

namespace torvex::adapters::recording::capture {

// Keeps only the text of the error; its numeric code can't be recovered from the result.
CaptureWindowError CaptureWindowError::platform(const platform::win32::Error& error) {
  return {Kind::Platform, error.text()};
}

std::string CaptureWindowError::display() const {
  switch (kind) {
    case Kind::NoActiveWindow:
      return "No active window found.";
    case Kind::WindowNameNotFound:
      return "Failed to find a window with the name: " + detail;
    case Kind::TextConversion:
      return "Failed to convert a Windows string from UTF-16";
    // Leaves the switch for the return below it, which also catches a value without a case. A
    // default-constructed error lands here too and shows the prefix with nothing after it.
    case Kind::Platform:
      break;
  }
  return "A Windows API call failed: " + detail;
}

std::string CaptureMonitorError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "Failed to find the specified monitor.";
    case Kind::NameNotFound:
      return "Failed to get the monitor's name.";
    case Kind::IndexIsZero:
      return "The monitor index must be greater than zero.";
    case Kind::InfoFailed:
      return "Failed to get monitor information.";
    case Kind::DisplaySettingsFailed:
      return "Failed to get the monitor's display settings.";
    case Kind::DeviceNameFailed:
      return "Failed to get the monitor's device name.";
    // The detail is appended unchanged: "invalid digit" gives "Failed to parse the monitor index:
    // invalid digit".
    case Kind::IndexParse:
      return "Failed to parse the monitor index: " + detail;
    case Kind::StringConversion:
      return "Failed to convert a Windows string: " + detail;
    case Kind::Platform:
      break;
  }
  return "A Windows API call failed: " + detail;
}

CaptureSessionError CaptureSessionError::windows(const platform::win32::Error& error) {
  return {Kind::WindowsError, error.text()};
}

// The full qualification is needed because a bare capture:: would find this file's own namespace.
// The header only forward-declares DeviceError, so calling display() takes the include of
// capture/device.h.
CaptureSessionError CaptureSessionError::directx(const ::torvex::capture::DeviceError& error) {
  return {Kind::DirectXError, error.display()};
}

std::string CaptureSessionError::display() const {
  switch (kind) {
    case Kind::Unsupported:
      return "The Graphics Capture API is not supported on this platform.";
    case Kind::CursorConfigUnsupported:
      return "Toggling cursor capture is not supported by the Graphics Capture API on this "
             "platform.";
    case Kind::BorderConfigUnsupported:
      return "Toggling the capture border is not supported by the Graphics Capture API on this "
             "platform.";
    case Kind::SecondaryWindowsUnsupported:
      return "Capturing secondary windows is not supported by the Graphics Capture API on this "
             "platform.";
    case Kind::MinimumUpdateIntervalUnsupported:
      return "Setting a minimum update interval is not supported by the Graphics Capture API on "
             "this platform.";
    case Kind::DirtyRegionUnsupported:
      return "Dirty region tracking is not supported by the Graphics Capture API on this "
             "platform.";
    case Kind::DirectXError:
      return "DirectX error: " + detail;
    case Kind::WindowError:
      return "Window error: " + detail;
    // Shares the closing return, which adds the text that windows() stored; a new kind without a
    // case of its own would be shown as a Windows API error as well.
    case Kind::WindowsError:
      break;
  }
  return "Windows API error: " + detail;
}

std::string GraphicsCaptureApiError::display() const {
  switch (kind) {
    case Kind::FailedToJoinThread:
      return "Failed to join thread";
    case Kind::FailedToCreateDispatcherQueueController:
      return "Failed to create dispatcher queue controller";
    case Kind::FailedToShutdownDispatcherQueue:
      return "Failed to shut down dispatcher queue";
    case Kind::FailedToSetDispatcherQueueCompletedHandler:
      return "Failed to set dispatcher queue completed handler";
    case Kind::ItemConvertFailed:
      return "Failed to convert item to `GraphicsCaptureItem`";
    case Kind::DirectXError:
      return "DirectX error: " + detail;
    // The detail is already a full session text, so prefixes add up: an Unsupported session error
    // wrapped by session() reads "Graphics capture error: The Graphics Capture API is not
    // supported on this platform."
    case Kind::GraphicsCaptureApiError:
      return "Graphics capture error: " + detail;
    case Kind::NewHandlerError:
      return "New handler error: " + detail;
    // The handler's own text follows the prefix below, and an empty one leaves the prefix alone.
    case Kind::FrameHandlerError:
      break;
  }
  return "Frame handler error: " + detail;
}

}  // namespace torvex::adapters::recording::capture
