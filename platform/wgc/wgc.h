#pragma once
// Windows Graphics Capture stand-in: the ApiInformation queries, the capture
// support query, the item interop, capture items, frame pools of the
// non-free-threaded kind, capture sessions and the dispatcher queue
// controller. Frames come from the simulated sources of platform/wgc/sim.h;
// a pool delivers FrameArrived, and an item Closed, as work items on the
// queue of the thread that registered the handler, so they run inside that
// thread's message loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/win32/error.h"
#include "platform/win32/guid.h"
#include "platform/win32/live_objects.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/unknown.h"
#include "platform/winrt/direct3d.h"

namespace torvex::platform::wgc {

using win32::Error;
using win32::Hresult;
using winrt::SizeInt32;

inline constexpr std::uint32_t kPixelFormatB8G8R8A8UIntNormalized = 87;
inline constexpr win32::Guid kIidIGraphicsCaptureItem{
    0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};

class FramePool;
class GraphicsCaptureItem;

/// TypedEventHandler<Direct3D11CaptureFramePool, IInspectable>.
class FrameArrivedHandler : public win32::Unknown {
 public:
  virtual Hresult invoke(FramePool* sender, void* args) = 0;

 protected:
  ~FrameArrivedHandler() = default;
};

/// TypedEventHandler<GraphicsCaptureItem, IInspectable>.
class ClosedHandler : public win32::Unknown {
 public:
  virtual Hresult invoke(GraphicsCaptureItem* sender, void* args) = 0;

 protected:
  ~ClosedHandler() = default;
};

struct EventToken {
  std::int64_t value = 0;
};

/// The one handler an event of the stand-in holds, and the thread its
/// events are delivered on (the registering thread).
template <class Handler>
struct EventSlot {
  Handler* handler = nullptr;
  win32::ThreadId thread = 0;
  std::int64_t token = 0;
};

/// ApiInformation.IsApiContractPresent / IsPropertyPresent.
std::expected<bool, Error> is_api_contract_present(std::string_view contract,
                                                   std::uint16_t major_version);
std::expected<bool, Error> is_property_present(std::string_view type_name,
                                               std::string_view property);
/// GraphicsCaptureSession.IsSupported.
std::expected<bool, Error> is_capture_supported();

class GraphicsCaptureItem : public win32::LiveObject,
                            public std::enable_shared_from_this<GraphicsCaptureItem> {
 public:
  /// `source` is the window or monitor handle the item was made for.
  explicit GraphicsCaptureItem(std::uintptr_t source) : source_(source) {}
  ~GraphicsCaptureItem();

  std::uintptr_t source() const { return source_; }
  std::expected<SizeInt32, Error> size() const;
  /// Registers `handler` (AddRef) for the item's end; delivered on the
  /// calling thread's queue.
  std::expected<EventToken, Error> add_closed(ClosedHandler* handler);
  /// Releases the handler of `token`.
  std::expected<void, Error> remove_closed(EventToken token);

 private:
  friend struct SimAccess;
  std::uintptr_t source_;
  std::mutex mutex_;
  EventSlot<ClosedHandler> closed_;
};

/// IGraphicsCaptureItemInterop.
class ItemInterop : public win32::LiveObject {
 public:
  std::expected<std::shared_ptr<GraphicsCaptureItem>, Error> create_for_window(
      std::uintptr_t window, const win32::Guid& iid);
  std::expected<std::shared_ptr<GraphicsCaptureItem>, Error> create_for_monitor(
      std::uintptr_t monitor, const win32::Guid& iid);
};

/// RoGetActivationFactory("Windows.Graphics.Capture.GraphicsCaptureItem").
std::expected<std::shared_ptr<ItemInterop>, Error> get_item_interop_factory();

enum class DirtyRegionMode : std::uint32_t { ReportOnly = 0, ReportAndRender = 1 };

class GraphicsCaptureSession : public win32::LiveObject {
 public:
  GraphicsCaptureSession(std::weak_ptr<FramePool> pool, std::shared_ptr<GraphicsCaptureItem> item)
      : pool_(std::move(pool)), item_(std::move(item)) {}

  std::expected<void, Error> set_is_cursor_capture_enabled(bool on);
  std::expected<void, Error> set_is_border_required(bool on);
  std::expected<void, Error> set_include_secondary_windows(bool on);
  /// TimeSpan in 100-ns units.
  std::expected<void, Error> set_min_update_interval(std::int64_t ticks);
  std::expected<void, Error> set_dirty_region_mode(DirtyRegionMode mode);
  std::expected<void, Error> start_capture();
  std::expected<void, Error> close();

 private:
  friend struct SimAccess;
  std::weak_ptr<FramePool> pool_;
  std::shared_ptr<GraphicsCaptureItem> item_;
  bool started_ = false;
  bool closed_ = false;
};

/// Direct3D11CaptureFramePool (non-free-threaded: created on a thread with
/// a dispatcher queue).
class FramePool : public win32::LiveObject, public std::enable_shared_from_this<FramePool> {
 public:
  static std::expected<std::shared_ptr<FramePool>, Error> create(
      const std::shared_ptr<winrt::Direct3DDevice>& device, std::uint32_t pixel_format,
      std::int32_t buffers, SizeInt32 size);
  ~FramePool();

  std::expected<void, Error> recreate(const std::shared_ptr<winrt::Direct3DDevice>& device,
                                      std::uint32_t pixel_format, std::int32_t buffers,
                                      SizeInt32 size);
  /// The oldest delivered frame not yet taken; empty when there is none.
  std::expected<std::shared_ptr<winrt::Direct3D11CaptureFrame>, Error> try_get_next_frame();
  std::expected<EventToken, Error> add_frame_arrived(FrameArrivedHandler* handler);
  std::expected<void, Error> remove_frame_arrived(EventToken token);
  std::expected<std::shared_ptr<GraphicsCaptureSession>, Error> create_capture_session(
      const std::shared_ptr<GraphicsCaptureItem>& item);
  std::expected<void, Error> close();

  FramePool() = default;

 private:
  friend struct SimAccess;
  std::expected<void, Error> allocate(const std::shared_ptr<winrt::Direct3DDevice>& device,
                                      std::int32_t buffers, SizeInt32 size);
  std::mutex mutex_;
  std::shared_ptr<d3d11::Device> device_;
  std::vector<std::shared_ptr<d3d11::Texture2D>> buffers_;
  // The frame handed out on each buffer: the buffer is reused once that frame
  // is gone, whoever still holds its texture (an encoder's registration).
  std::vector<std::weak_ptr<winrt::Direct3D11CaptureFrame>> frames_on_buffers_;
  std::vector<std::shared_ptr<winrt::Direct3D11CaptureFrame>> ready_;
  EventSlot<FrameArrivedHandler> arrived_;
  bool closed_ = false;
};

/// The async action of ShutdownQueueAsync.
class AsyncAction : public win32::LiveObject {
 public:
  explicit AsyncAction(win32::ThreadId owner) : owner_(owner) {}
  /// The handler runs on the queue's thread once the queue has drained.
  std::expected<void, Error> set_completed(std::function<void()> handler);

 private:
  win32::ThreadId owner_;
};

inline constexpr std::uint32_t kDqTypeThreadCurrent = 2;
inline constexpr std::uint32_t kDqtatComNone = 0;

struct DispatcherQueueOptions {
  std::uint32_t size = 12;
  std::uint32_t thread_type = kDqTypeThreadCurrent;
  std::uint32_t apartment_type = kDqtatComNone;
};

/// A dispatcher queue bound to the thread that created it.
class DispatcherQueueController : public win32::LiveObject {
 public:
  explicit DispatcherQueueController(win32::ThreadId owner) : owner_(owner) {}
  std::expected<std::shared_ptr<AsyncAction>, Error> shutdown_queue_async();

 private:
  win32::ThreadId owner_;
};

/// CreateDispatcherQueueController; gives the calling thread its message
/// queue.
std::expected<std::shared_ptr<DispatcherQueueController>, Error> create_dispatcher_queue_controller(
    const DispatcherQueueOptions& options);

}  // namespace torvex::platform::wgc
