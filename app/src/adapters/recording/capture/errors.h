#pragma once
// The error types of the Windows Graphics Capture layer with their display
// texts: the window and monitor errors (also shown by the recording engine),
// the capture-session error and the capture thread's result.

#include <cstdint>
#include <string>

#include "platform/win32/error.h"

namespace torvex::capture {
class DeviceError;
}

namespace torvex::adapters::recording::capture {

/// A failure of the frame handler; its text is the handler's display text.
struct HandlerError {
  std::string text;
  friend bool operator==(const HandlerError&, const HandlerError&) = default;
};

struct CaptureWindowError {
  enum class Kind { NoActiveWindow, WindowNameNotFound, TextConversion, Platform };
  Kind kind = Kind::Platform;
  /// The window name, or the platform error's text.
  std::string detail;

  static CaptureWindowError platform(const platform::win32::Error& error);
  std::string display() const;
};

struct CaptureMonitorError {
  /// In the order of their numbers 0 to 8.
  enum class Kind : std::uint8_t {
    NotFound,
    NameNotFound,
    IndexIsZero,
    InfoFailed,
    DisplaySettingsFailed,
    DeviceNameFailed,
    IndexParse,
    StringConversion,
    Platform,
  };
  Kind kind = Kind::NotFound;
  /// Parse, conversion or platform error text of the last three kinds.
  std::string detail;

  std::string display() const;
};

struct CaptureSessionError {
  enum class Kind {
    Unsupported,
    CursorConfigUnsupported,
    BorderConfigUnsupported,
    SecondaryWindowsUnsupported,
    MinimumUpdateIntervalUnsupported,
    DirtyRegionUnsupported,
    DirectXError,
    WindowError,
    WindowsError,
  };
  Kind kind = Kind::Unsupported;
  /// The inner error's display text of the last three kinds.
  std::string detail;

  static CaptureSessionError windows(const platform::win32::Error& error);
  static CaptureSessionError directx(const ::torvex::capture::DeviceError& error);
  std::string display() const;
};

/// The result of a capture thread that failed.
struct GraphicsCaptureApiError {
  enum class Kind {
    FailedToJoinThread,
    FailedToCreateDispatcherQueueController,
    FailedToShutdownDispatcherQueue,
    FailedToSetDispatcherQueueCompletedHandler,
    ItemConvertFailed,
    DirectXError,
    GraphicsCaptureApiError,
    NewHandlerError,
    FrameHandlerError,
  };
  Kind kind = Kind::FailedToJoinThread;
  /// The inner error's display text of the last four kinds.
  std::string detail;

  static GraphicsCaptureApiError session(const CaptureSessionError& error) {
    return {Kind::GraphicsCaptureApiError, error.display()};
  }
  std::string display() const;
};

}  // namespace torvex::adapters::recording::capture
