#pragma once
// The two COM delegates that connect a capture session to the frame handler:
// FrameArrived turns each pool frame into a CaptureFrame for the handler,
// Closed reports the end of the item. Both run on the capture thread inside
// its message loop and end it by posting WM_QUIT. Also the CaptureFrame of a
// duplication texture, so both capture paths hand the handler one record.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "app/src/adapters/recording/capture/handler.h"
#include "platform/wgc/wgc.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/unknown.h"

namespace torvex::adapters::recording::capture {

inline constexpr platform::win32::Guid kIidFrameArrivedHandler{
    0x51A947F7, 0x79CF, 0x5A3E, {0xA3, 0xA5, 0x12, 0x89, 0xCF, 0xA6, 0xDF, 0xE8}};
inline constexpr platform::win32::Guid kIidClosedHandler{
    0xE9C610C0, 0xA68C, 0x5BD9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6E, 0xEE, 0xE2}};

/// The last handler error of a capture; a later one replaces it.
struct ErrorSlot {
  std::mutex mutex;
  std::optional<HandlerError> error;
  void store(HandlerError e);
  std::optional<HandlerError> take();
};

using HaltFlag = std::shared_ptr<std::atomic<bool>>;

/// Owns one reference of a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  /// Adopts a reference the caller already holds.
  explicit ComRef(T* object) : object_(object) {}
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

/// The COM identity shared by both delegates: IUnknown, IAgileObject,
/// IMarshal (through a free-threaded marshaler) and the delegate's own id.
class DelegateIdentity {
 public:
  explicit DelegateIdentity(const platform::win32::Guid& own_iid) : own_iid_(own_iid) {}
  platform::win32::Hresult query(platform::win32::Unknown* self, const platform::win32::Guid& iid,
                                 void** out);
  std::uint32_t add_ref() { return count_.fetch_add(1) + 1; }
  /// The count after the release.
  std::uint32_t release() { return count_.fetch_sub(1) - 1; }

 private:
  platform::win32::Guid own_iid_;
  std::atomic<std::uint32_t> count_{1};
  std::mutex marshaler_mutex_;
  std::shared_ptr<platform::win32::FreeThreadedMarshaler> marshaler_;
};

struct FrameArrivedState {
  std::optional<std::uint32_t> title_bar_height;
  HaltFlag halt;
  /// The item's size when the delegate was registered, then the last
  /// content size the pool was recreated for. Capture thread only.
  std::shared_ptr<platform::wgc::SizeInt32> last_size;
  std::shared_ptr<platform::winrt::Direct3DDevice> direct3d_device;
  std::shared_ptr<platform::d3d11::Device> device;
  std::shared_ptr<platform::d3d11::DeviceContext> context;
  SharedHandlerCell handler;
  std::shared_ptr<ErrorSlot> errors;
  std::uint32_t pixel_format = platform::wgc::kPixelFormatB8G8R8A8UIntNormalized;
  platform::win32::ThreadId thread = 0;
};

class FrameArrivedDelegate final : public platform::wgc::FrameArrivedHandler {
 public:
  /// A new delegate with one reference, owned by the returned ComRef.
  static ComRef<FrameArrivedDelegate> create(FrameArrivedState state);

  platform::win32::Hresult query_interface(const platform::win32::Guid& iid, void** out) override;
  std::uint32_t add_ref() override { return identity_.add_ref(); }
  std::uint32_t release() override;
  platform::win32::Hresult invoke(platform::wgc::FramePool* sender, void* args) override;

 private:
  explicit FrameArrivedDelegate(FrameArrivedState state)
      : identity_(kIidFrameArrivedHandler), state_(std::move(state)) {}
  ~FrameArrivedDelegate() = default;

  DelegateIdentity identity_;
  FrameArrivedState state_;
};

struct ClosedState {
  HaltFlag halt;
  SharedHandlerCell handler;
  std::shared_ptr<ErrorSlot> errors;
  platform::win32::ThreadId thread = 0;
};

class ClosedDelegate final : public platform::wgc::ClosedHandler {
 public:
  static ComRef<ClosedDelegate> create(ClosedState state);

  platform::win32::Hresult query_interface(const platform::win32::Guid& iid, void** out) override;
  std::uint32_t add_ref() override { return identity_.add_ref(); }
  std::uint32_t release() override;
  platform::win32::Hresult invoke(platform::wgc::GraphicsCaptureItem* sender, void* args) override;

 private:
  explicit ClosedDelegate(ClosedState state)
      : identity_(kIidClosedHandler), state_(std::move(state)) {}
  ~ClosedDelegate() = default;

  DelegateIdentity identity_;
  ClosedState state_;
};

/// The CaptureFrame of a texture that is not a pool buffer (desktop
/// duplication): its surface made through IDXGISurface, stamped with
/// `capture_time`.
std::expected<wgc_direct::CaptureFrame, platform::win32::Error> wrap_texture_as_capture_frame(
    platform::d3d11::Device& device, std::shared_ptr<platform::d3d11::Texture2D> texture,
    platform::d3d11::DeviceContext& context, const platform::d3d11::Texture2DDesc& desc,
    std::uint32_t pixel_format, std::int64_t capture_time);

}  // namespace torvex::adapters::recording::capture
