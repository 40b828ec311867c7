/*
 * Simulates the Windows Graphics Capture calls in memory, together with the controls that drive
 * them. A session ties a capture item to a frame pool; delivering a frame finds the started
 * sessions of a handle, paints a test image into a free pool buffer, queues the frame and raises
 * FrameArrived on the thread that registered the handler. One Platform object behind state() holds
 * sources, support answers and statistics, while scripted failures live in a table of their own.
 * Where a pool's mutex and the Platform mutex are both needed, the pool's is taken first, and the
 * delivering thread holds neither while a handler runs.
 */
#include "platform/wgc/wgc.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/clock/performance_counter.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/wgc/sim.h"
#include "platform/win32/fault.h"
#include "platform/win32/window_world.h"

namespace torvex::platform::wgc {
namespace sim = platform::sim::wgc;

namespace {

// The content size and the 0-based number of the next frame. The number selects the pattern image,
// and run_source matches its resizes against it.
struct SourceState {
  SizeInt32 size;
  std::uint64_t frame = 0;
};

// Kept apart from Platform because Platform's constructor may write to this table; reaching it
// through state() would re-enter a static that is still being built.
win32::FaultTable<sim::Point>& faults() {
  static win32::FaultTable<sim::Point> table;
  return table;
}

// TORVEX_SIM_GRAPHICS_CAPTURE=unsupported or =fail sets the support answer
// of a whole process (the desktop program under test).
bool supported_by_environment() {
  // getenv gives null for an unset variable, which must not reach string_view, so it becomes an
  // empty text and the answer is "supported". "fail" also returns true, but scripts an error for
  // the IsSupported point.
  const char* env = std::getenv("TORVEX_SIM_GRAPHICS_CAPTURE");
  std::string_view value = env ? env : "";
  if (value == "fail") faults().set(sim::Point::IsSupported, win32::kEFail);
  return value != "unsupported";
}

// The state shared by the capture calls and the simulation controls. `mutex` guards every field
// except next_token.
struct Platform {
  Platform() : supported(supported_by_environment()) {}
  std::mutex mutex;
  bool contract_present = true;
  bool supported;
  // Holds the absent names, so an empty set means that all properties are present.
  std::set<std::string> missing_properties;
  std::map<std::uintptr_t, SourceState> sources;
  // Sessions and items are held weakly: being listed here does not keep them alive. Expired
  // entries are swept out by deliver_frame and close_source.
  std::vector<std::weak_ptr<GraphicsCaptureSession>> sessions;
  std::vector<std::weak_ptr<GraphicsCaptureItem>> items;
  sim::Stats stats;
  // Atomic because add_handler draws from it under the slot's mutex, not under this one. One
  // counter serves all slots, so a token from one object does not match a handler on another.
  std::atomic<std::int64_t> next_token{1};
};

Platform& state() {
  static Platform p;
  return p;
}

std::optional<Error> failure(sim::Point point) {
  if (auto code = faults().at(point)) return Error{*code};
  return std::nullopt;
}

// An object-returning call: a scripted code 0 is a success without object.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, Error>> scripted(sim::Point point) {
  // Three outcomes: nullopt tells the caller to carry on, a null pointer is a success without an
  // object, and an error is the scripted code. Callers return the inner value as it is.
  if (auto code = faults().at(point)) {
    if (*code == 0) return std::shared_ptr<T>();
    return std::unexpected(Error{*code});
  }
  return std::nullopt;
}

// For calls without a result object. Zero is not special here: a scripted 0 still comes back as an
// error that holds code 0.
std::expected<void, Error> plain(sim::Point point) {
  if (auto e = failure(point)) return std::unexpected(*e);
  return {};
}

// Runs `work` on `thread`'s queue and waits until it ran or was dropped.
bool run_on(win32::ThreadId thread, std::function<void()> work) {
  // The promise is shared because std::function needs a copyable callable, and a promise can only
  // be moved.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  auto posted = win32::post_thread_task(thread, [done, work = std::move(work)] {
    work();
    done->set_value();
  });
  // Gives up this function's share, leaving the queued task as the only owner. If the thread drops
  // the task unrun, the promise dies with it and the wait below ends with a broken promise; with
  // this share still held, it would block forever.
  done.reset();
  if (!posted) return false;
  {
    // Counted before the wait, so another thread can see that the event was posted while its
    // handler is still running. The lock ends with the block, since the handler may call methods
    // that take the same mutex.
    std::lock_guard lock(state().mutex);
    state().stats.events_posted += 1;
  }
  // The calling thread blocks without serving its own queue, so it must not be the thread that is
  // to run the work.
  ran.wait();
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the thread ended with the item unread
  }
}

// The size for a handle without a source. Monitors are tried first: a desktop from left 1920 to
// right 4480 is 2560 wide. Next come the window's frame bounds. The last resort is 1 by 1 because
// FramePool::allocate rejects anything smaller.
SizeInt32 default_size(std::uintptr_t handle) {
  for (const auto& adapter : platform::sim::dxgi::adapters()) {
    for (const auto& m : adapter.monitors) {
      if (m.handle == handle) {
        return {m.desktop.right - m.desktop.left, m.desktop.bottom - m.desktop.top};
      }
    }
  }
  if (auto rect = win32::dwm_extended_frame_bounds(handle)) {
    return {rect->right - rect->left, rect->bottom - rect->top};
  }
  return {1, 1};
}

bool monitor_exists(std::uintptr_t handle) {
  for (const auto& adapter : platform::sim::dxgi::adapters()) {
    for (const auto& m : adapter.monitors) {
      if (m.handle == handle) return true;
    }
  }
  return false;
}

// The cast from the owner is unchecked, so this relies on the DXGI device being owned by a
// d3d11::Device. Constness is removed because the pool creates textures on it.
std::shared_ptr<d3d11::Device> d3d11_device_of(const winrt::Direct3DDevice& device) {
  const auto& dxgi = device.dxgi_device();
  if (!dxgi) return nullptr;
  return std::const_pointer_cast<d3d11::Device>(
      std::static_pointer_cast<const d3d11::Device>(dxgi->owner()));
}

// SystemRelativeTime: the performance counter in 100-ns units.
std::int64_t system_relative_time() {
  auto freq = clock::query_performance_frequency();
  auto count = clock::query_performance_counter();
  if (!freq || !count || *freq <= 0 || *count < 0) return 0;
  // Multiplied before dividing to keep the fraction, in 128 bits because 64 would overflow once
  // the count passes about 922 billion, some 25.6 hours at 10 MHz. For example, 25,000,000 counts
  // at 10 MHz give 25,000,000 units, or 2.5 seconds.
  return static_cast<std::int64_t>(static_cast<__int128>(*count) * 10'000'000 / *freq);
}

// Registers `handler` (AddRef), replacing the slot's former one.
template <class Handler>
std::expected<EventToken, Error> add_handler(std::mutex& mutex, EventSlot<Handler>& slot,
                                             Handler* handler, sim::Point point) {
  if (handler == nullptr) return std::unexpected(Error{win32::kEPointer});
  if (auto e = failure(point)) return std::unexpected(*e);
  std::lock_guard lock(mutex);
  if (slot.handler != nullptr) slot.handler->release();
  handler->add_ref();
  // The registering thread is stored with the handler, and deliver and close later post the event
  // to that thread.
  slot = {handler, win32::get_current_thread_id(), state().next_token.fetch_add(1)};
  return EventToken{slot.token};
}

// Releases the handler of `token`; an unknown token is ignored.
template <class Handler>
std::expected<void, Error> remove_handler(std::mutex& mutex, EventSlot<Handler>& slot,
                                          EventToken token, sim::Point point) {
  if (auto e = failure(point)) return std::unexpected(*e);
  Handler* handler = nullptr;
  {
    std::lock_guard lock(mutex);
    // Removing twice, or with the token of a handler since replaced, succeeds and changes nothing.
    if (slot.handler == nullptr || token.value != slot.token) return {};
    handler = std::exchange(slot.handler, nullptr);
  }
  // Released after the lock has ended, because the last release may destroy the handler, and its
  // cleanup could come back to this object.
  handler->release();
  return {};
}

}  // namespace

// Reaches the private state of the stand-in objects for the simulation.
struct SimAccess {
  static std::size_t deliver(const std::shared_ptr<GraphicsCaptureSession>& session,
                             SizeInt32 content, std::uint64_t frame_number);
  static bool close(const std::shared_ptr<GraphicsCaptureItem>& item);
  // Both flags are written under the Platform mutex, so the caller must hold it, as deliver_frame
  // does.
  static bool live(const GraphicsCaptureSession& s) { return s.started_ && !s.closed_; }
  static std::uintptr_t source(const GraphicsCaptureSession& s) { return s.item_->source(); }
};

std::expected<bool, Error> is_api_contract_present(std::string_view contract,
                                                   std::uint16_t major_version) {
  if (auto e = failure(sim::Point::ContractQuery)) return std::unexpected(*e);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  // Versions are cumulative: with the contract present, asking for 7 or 8 gives true and asking
  // for 9 gives false.
  return p.contract_present && contract == "Windows.Foundation.UniversalApiContract" &&
         major_version <= 8;
}

std::expected<bool, Error> is_property_present(std::string_view type_name,
                                               std::string_view property) {
  if (auto e = failure(sim::Point::PropertyQuery)) return std::unexpected(*e);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  // Any property name not listed as missing counts as present, even one that does not exist; any
  // other type name gives false.
  return type_name == "Windows.Graphics.Capture.GraphicsCaptureSession" &&
         !p.missing_properties.contains(std::string(property));
}

std::expected<bool, Error> is_capture_supported() {
  if (auto e = failure(sim::Point::IsSupported)) return std::unexpected(*e);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  return p.supported;
}

// No lock is needed: SimAccess::close holds a shared pointer to the item while it uses the slot,
// so nothing there can overlap with destruction.
GraphicsCaptureItem::~GraphicsCaptureItem() {
  if (closed_.handler != nullptr) closed_.handler->release();
}

// A registered source decides the size, so resize_source shows up here at once. The Platform lock
// is released before default_size asks the monitor and window simulations.
std::expected<SizeInt32, Error> GraphicsCaptureItem::size() const {
  if (auto e = failure(sim::Point::ItemSize)) return std::unexpected(*e);
  {
    auto& p = state();
    std::lock_guard lock(p.mutex);
    if (auto it = p.sources.find(source_); it != p.sources.end()) return it->second.size;
  }
  return default_size(source_);
}

std::expected<EventToken, Error> GraphicsCaptureItem::add_closed(ClosedHandler* handler) {
  return add_handler(mutex_, closed_, handler, sim::Point::AddClosed);
}

std::expected<void, Error> GraphicsCaptureItem::remove_closed(EventToken token) {
  return remove_handler(mutex_, closed_, token, sim::Point::RemoveClosed);
}

std::expected<std::shared_ptr<GraphicsCaptureItem>, Error> ItemInterop::create_for_window(
    std::uintptr_t window, const win32::Guid& iid) {
  // The checks run in a fixed order: a wrong interface id wins over a scripted result, and a
  // scripted result wins over a bad window handle.
  if (iid != kIidIGraphicsCaptureItem) return std::unexpected(Error{win32::kENoInterface});
  if (auto failed = scripted<GraphicsCaptureItem>(sim::Point::CreateForWindow)) return *failed;
  if (!win32::is_window(window)) return std::unexpected(Error{win32::kEInvalidArg});
  auto item = std::make_shared<GraphicsCaptureItem>(window);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  // Listed so that close_source can find the item by its handle.
  p.items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<GraphicsCaptureItem>, Error> ItemInterop::create_for_monitor(
    std::uintptr_t monitor, const win32::Guid& iid) {
  if (iid != kIidIGraphicsCaptureItem) return std::unexpected(Error{win32::kENoInterface});
  if (auto failed = scripted<GraphicsCaptureItem>(sim::Point::CreateForMonitor)) return *failed;
  if (!monitor_exists(monitor)) return std::unexpected(Error{win32::kEInvalidArg});
  auto item = std::make_shared<GraphicsCaptureItem>(monitor);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  p.items.push_back(item);
  return item;
}

std::expected<std::shared_ptr<ItemInterop>, Error> get_item_interop_factory() {
  if (auto failed = scripted<ItemInterop>(sim::Point::ActivationFactory)) return *failed;
  return std::make_shared<ItemInterop>();
}

// This setter and the ones after it only record the value in the statistics; frame delivery does
// not read it. The record is shared by all sessions, so the last successful call wins.
std::expected<void, Error> GraphicsCaptureSession::set_is_cursor_capture_enabled(bool on) {
  if (auto r = plain(sim::Point::SetCursor); !r) return r;
  std::lock_guard lock(state().mutex);
  state().stats.cursor_capture = on;
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::set_is_border_required(bool on) {
  if (auto r = plain(sim::Point::SetBorder); !r) return r;
  std::lock_guard lock(state().mutex);
  state().stats.border_required = on;
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::set_include_secondary_windows(bool on) {
  if (auto r = plain(sim::Point::SetSecondaryWindows); !r) return r;
  std::lock_guard lock(state().mutex);
  state().stats.secondary_windows = on;
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::set_min_update_interval(std::int64_t ticks) {
  if (auto r = plain(sim::Point::SetMinUpdateInterval); !r) return r;
  std::lock_guard lock(state().mutex);
  state().stats.min_update_interval = ticks;
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::set_dirty_region_mode(DirtyRegionMode mode) {
  if (auto r = plain(sim::Point::SetDirtyRegion); !r) return r;
  std::lock_guard lock(state().mutex);
  state().stats.dirty_region_mode = static_cast<std::uint32_t>(mode);
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::start_capture() {
  if (auto r = plain(sim::Point::StartCapture); !r) return r;
  std::lock_guard lock(state().mutex);
  // A session starts at most once and not after close; a second start is an error and is not
  // counted.
  if (started_ || closed_) return std::unexpected(Error{win32::kEIllegalMethodCall});
  started_ = true;
  state().stats.sessions_started += 1;
  return {};
}

std::expected<void, Error> GraphicsCaptureSession::close() {
  if (auto r = plain(sim::Point::CloseSession); !r) return r;
  std::lock_guard lock(state().mutex);
  // Closing twice is harmless, and the pool stays open. A delivery that has already picked this
  // session still completes, since the flag is read only while deliver_frame gathers sessions.
  closed_ = true;
  return {};
}

// Shared by create and recreate. All textures are made before the lock is taken and the members
// are replaced, so a failure halfway leaves the existing buffers in use.
std::expected<void, Error> FramePool::allocate(const std::shared_ptr<winrt::Direct3DDevice>& device,
                                               std::int32_t buffers, SizeInt32 size) {
  auto d3d = device ? d3d11_device_of(*device) : nullptr;
  if (!d3d || buffers < 1 || size.width < 1 || size.height < 1) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  d3d11::Texture2DDesc desc;
  desc.width = static_cast<std::uint32_t>(size.width);
  desc.height = static_cast<std::uint32_t>(size.height);
  desc.format = d3d11::kFormatB8G8R8A8Unorm;
  desc.bind_flags = d3d11::kBindShaderResource | d3d11::kBindRenderTarget;
  std::vector<std::shared_ptr<d3d11::Texture2D>> made;
  for (std::int32_t i = 0; i < buffers; ++i) {
    auto texture = d3d->create_texture2d(desc);
    if (!texture) return std::unexpected(texture.error());
    made.push_back(std::move(*texture));
  }
  std::lock_guard lock(mutex_);
  device_ = std::move(d3d);
  buffers_ = std::move(made);
  // One empty weak pointer per buffer: empty counts as expired, so every new buffer starts out
  // free. ready_ is left alone, so frames queued before a recreate can still be fetched, with
  // their old size.
  frames_on_buffers_.assign(buffers_.size(), {});
  {
    // Takes the Platform mutex inside the pool's. Code that holds the Platform mutex must
    // therefore not lock a pool, or the two could deadlock.
    std::lock_guard stats_lock(state().mutex);
    state().stats.last_pool_size = size;
  }
  return {};
}

std::expected<std::shared_ptr<FramePool>, Error> FramePool::create(
    const std::shared_ptr<winrt::Direct3DDevice>& device, std::uint32_t pixel_format,
    std::int32_t buffers, SizeInt32 size) {
  if (auto failed = scripted<FramePool>(sim::Point::CreatePool)) return *failed;
  if (pixel_format != kPixelFormatB8G8R8A8UIntNormalized) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // The pool must be owned by a shared_ptr, because create_capture_session calls weak_from_this on
  // it.
  auto pool = std::make_shared<FramePool>();
  if (auto r = pool->allocate(device, buffers, size); !r) return std::unexpected(r.error());
  return pool;
}

FramePool::~FramePool() {
  if (arrived_.handler != nullptr) arrived_.handler->release();
}

std::expected<void, Error> FramePool::recreate(const std::shared_ptr<winrt::Direct3DDevice>& device,
                                               std::uint32_t pixel_format, std::int32_t buffers,
                                               SizeInt32 size) {
  {
    // Counted before any check, so failed attempts are included in recreate_calls.
    std::lock_guard lock(state().mutex);
    state().stats.recreate_calls += 1;
  }
  if (auto r = plain(sim::Point::RecreatePool); !r) return r;
  if (pixel_format != kPixelFormatB8G8R8A8UIntNormalized) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return allocate(device, buffers, size);
}

std::expected<std::shared_ptr<winrt::Direct3D11CaptureFrame>, Error>
FramePool::try_get_next_frame() {
  if (auto failed = scripted<winrt::Direct3D11CaptureFrame>(sim::Point::TryGetNextFrame)) {
    return *failed;
  }
  std::lock_guard lock(mutex_);
  // An empty queue is a success with a null frame, so callers must test the pointer as well as the
  // result.
  if (ready_.empty()) return std::shared_ptr<winrt::Direct3D11CaptureFrame>();
  auto frame = ready_.front();
  // The oldest frame leaves first. Its buffer stays taken until the last owner of the frame lets
  // go.
  ready_.erase(ready_.begin());
  return frame;
}

std::expected<EventToken, Error> FramePool::add_frame_arrived(FrameArrivedHandler* handler) {
  return add_handler(mutex_, arrived_, handler, sim::Point::AddFrameArrived);
}

std::expected<void, Error> FramePool::remove_frame_arrived(EventToken token) {
  return remove_handler(mutex_, arrived_, token, sim::Point::RemoveFrameArrived);
}

std::expected<std::shared_ptr<GraphicsCaptureSession>, Error> FramePool::create_capture_session(
    const std::shared_ptr<GraphicsCaptureItem>& item) {
  if (!item) return std::unexpected(Error{win32::kEPointer});
  if (auto failed = scripted<GraphicsCaptureSession>(sim::Point::CreateSession)) return *failed;
  // The session gets only a weak pointer to the pool, so it does not keep the pool alive; once the
  // pool is gone, deliveries to the session return 0.
  auto session = std::make_shared<GraphicsCaptureSession>(weak_from_this(), item);
  auto& p = state();
  std::lock_guard lock(p.mutex);
  p.sessions.push_back(session);
  return session;
}

std::expected<void, Error> FramePool::close() {
  if (auto r = plain(sim::Point::ClosePool); !r) return r;
  std::lock_guard lock(mutex_);
  // From here on deliver refuses this pool. The flag is tested there before the buffers are
  // touched, which matters because the lists are now empty.
  closed_ = true;
  ready_.clear();
  buffers_.clear();
  frames_on_buffers_.clear();
  return {};
}

// Posts to the owner's queue on each call, so a second call queues a second run. An error from the
// posting is handed back to the caller.
std::expected<void, Error> AsyncAction::set_completed(std::function<void()> handler) {
  if (auto r = plain(sim::Point::SetCompleted); !r) return r;
  // Queued behind the work already posted, so it runs once the queue drained.
  return win32::post_thread_task(owner_, std::move(handler));
}

std::expected<std::shared_ptr<AsyncAction>, Error>
DispatcherQueueController::shutdown_queue_async() {
  if (auto failed = scripted<AsyncAction>(sim::Point::ShutdownQueue)) return *failed;
  // Making the action posts nothing by itself; work is queued only when set_completed is called on
  // it.
  return std::make_shared<AsyncAction>(owner_);
}

std::expected<std::shared_ptr<DispatcherQueueController>, Error> create_dispatcher_queue_controller(
    const DispatcherQueueOptions& options) {
  if (auto failed = scripted<DispatcherQueueController>(sim::Point::CreateController)) {
    return *failed;
  }
  // Only a queue on the calling thread is supported. ensure_message_queue then prepares that
  // thread, so that later posts have a queue to land in.
  if (options.thread_type != kDqTypeThreadCurrent) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<DispatcherQueueController>(win32::ensure_message_queue());
}

// Gives 1 only when the handler ran. A vanished or closed pool, no handler, no free buffer or a
// thread that dropped the event all give 0, which deliver_frame counts as a drop.
std::size_t SimAccess::deliver(const std::shared_ptr<GraphicsCaptureSession>& session,
                               SizeInt32 content, std::uint64_t frame_number) {
  auto pool = session->pool_.lock();
  if (!pool) return 0;
  FrameArrivedHandler* handler = nullptr;
  win32::ThreadId thread = 0;
  {
    std::lock_guard lock(pool->mutex_);
    if (pool->closed_ || pool->arrived_.handler == nullptr) return 0;
    // A buffer is free when no frame delivered on it is still alive.
    auto& on_buffers = pool->frames_on_buffers_;
    // With two buffers and a consumer that fetches nothing, the first two deliveries fill both and
    // the third finds none free, because ready_ itself keeps the frames alive.
    auto free = std::find_if(on_buffers.begin(), on_buffers.end(),
                             [](const auto& frame) { return frame.expired(); });
    if (free == on_buffers.end()) return 0;
    const auto& buffer = pool->buffers_[static_cast<std::size_t>(free - on_buffers.begin())];
    d3d11::fill_test_pattern(*buffer, frame_number);
    auto surface = std::make_shared<winrt::Direct3DSurface>(buffer);
    auto time = system_relative_time();
    auto frame = std::make_shared<winrt::Direct3D11CaptureFrame>(std::move(surface), content, time);
    *free = frame;
    // Queued before the event is posted, so the handler finds it with try_get_next_frame. If the
    // event is then dropped, the frame stays queued and keeps its buffer busy.
    pool->ready_.push_back(std::move(frame));
    handler = pool->arrived_.handler;
    // An extra reference, taken under the lock: once the lock is released, another thread may
    // remove the handler and drop the slot's reference before the event runs.
    handler->add_ref();
    thread = pool->arrived_.thread;
  }
  // Runs without the pool's lock, which the handler needs for try_get_next_frame. The captured
  // pool pointer keeps the sender alive during the call.
  auto ran = run_on(thread, [handler, pool] { handler->invoke(pool.get(), nullptr); });
  // Safe to give back now, as run_on returns only after the task has run or can no longer run.
  handler->release();
  return ran ? 1 : 0;
}

// Follows the same pattern as deliver: reference the handler under the lock, then invoke it
// without. The handler stays registered, so closing the source again raises the event again.
bool SimAccess::close(const std::shared_ptr<GraphicsCaptureItem>& item) {
  ClosedHandler* handler = nullptr;
  win32::ThreadId thread = 0;
  {
    std::lock_guard lock(item->mutex_);
    if (item->closed_.handler == nullptr) return false;
    handler = item->closed_.handler;
    handler->add_ref();
    thread = item->closed_.thread;
  }
  auto ran = run_on(thread, [handler, item] { handler->invoke(item.get(), nullptr); });
  handler->release();
  return ran;
}

}  // namespace torvex::platform::wgc

namespace torvex::platform::sim::wgc {

using platform::wgc::SimAccess;
using platform::wgc::state;

void fail_at(Point point, Hresult code) { platform::wgc::faults().set(point, code); }
void clear(Point point) { platform::wgc::faults().clear(point); }

void set_contract_present(bool present) {
  std::lock_guard lock(state().mutex);
  state().contract_present = present;
}

void set_property_present(std::string property, bool present) {
  std::lock_guard lock(state().mutex);
  if (present) {
    state().missing_properties.erase(property);
  } else {
    state().missing_properties.insert(std::move(property));
  }
}

void set_supported(bool supported) {
  std::lock_guard lock(state().mutex);
  state().supported = supported;
}

void set_source(std::uintptr_t handle, SizeInt32 size) {
  std::lock_guard lock(state().mutex);
  // Replaces any earlier source of this handle and restarts its frame numbers at 0; resize_source
  // keeps the count.
  state().sources[handle] = {size, 0};
}

void resize_source(std::uintptr_t handle, SizeInt32 size) {
  std::lock_guard lock(state().mutex);
  // An unknown handle gets a new source here, starting at frame 0.
  state().sources[handle].size = size;
}

std::size_t deliver_frame(std::uintptr_t handle) {
  std::vector<std::shared_ptr<platform::wgc::GraphicsCaptureSession>> live;
  SizeInt32 content;
  std::uint64_t frame = 0;
  {
    auto& p = state();
    std::lock_guard lock(p.mutex);
    auto it = p.sources.find(handle);
    // Without a source nothing is counted, neither as delivered nor as dropped.
    if (it == p.sources.end()) return 0;
    content = it->second.size;
    // The number advances even if no session takes the frame, so a late capture joins the pattern
    // midway. All sessions in one call receive the same number and size.
    frame = it->second.frame++;
    std::erase_if(p.sessions, [](const auto& w) { return w.expired(); });
    for (const auto& weak : p.sessions) {
      auto session = weak.lock();
      if (session && SimAccess::live(*session) && SimAccess::source(*session) == handle) {
        // Strong pointers keep the sessions alive after the lock ends. The lock has to end first,
        // since run_on and the handlers take the same mutex.
        live.push_back(std::move(session));
      }
    }
  }
  std::size_t ran = 0;
  for (const auto& session : live) ran += SimAccess::deliver(session, content, frame);
  std::lock_guard lock(state().mutex);
  state().stats.frames_delivered += ran;
  // With three live sessions of which two ran the event, delivered grows by 2 and dropped by 1. A
  // frame that no session was there to receive counts as one drop.
  state().stats.frames_dropped += live.size() - ran + (live.empty() ? 1 : 0);
  return ran;
}

void run_source(std::uintptr_t handle, const SourceScript& script, std::uint64_t frames,
                const std::function<void(std::chrono::nanoseconds)>& advance) {
  auto fps = std::max<std::uint32_t>(script.fps, 1);
  std::uint64_t start = 0;
  {
    std::lock_guard lock(state().mutex);
    // Continues from the source's own count, so script frame numbers refer to the source and not
    // to this call: after a run of 60 frames, the next one begins at 60. A missing source is
    // created here, which lets deliver_frame find it.
    start = state().sources[handle].frame;
  }
  for (std::uint64_t i = 0; i < frames; ++i) {
    auto index = start + i;
    for (const auto& [from, size] : script.resizes) {
      // Applied when the count reaches exactly this frame; the size then stays until another entry
      // changes it. If two entries name the same frame, the later one in the list wins.
      if (from == index) resize_source(handle, size);
    }
    // Frame times land on whole nanoseconds without drifting.
    auto due = std::chrono::nanoseconds((index + 1) * 1'000'000'000ull / fps) -
               std::chrono::nanoseconds(index * 1'000'000'000ull / fps);
    // Time moves before the delivery, so frame 0 is stamped one frame time after the start. No
    // lock is held, which leaves the callback free to use these controls.
    advance(due);
    deliver_frame(handle);
  }
}

// Items are gathered under the lock and their handlers run after it. The source itself stays
// registered, and the result counts only handlers that ran.
std::size_t close_source(std::uintptr_t handle) {
  std::vector<std::shared_ptr<platform::wgc::GraphicsCaptureItem>> items;
  {
    auto& p = state();
    std::lock_guard lock(p.mutex);
    std::erase_if(p.items, [](const auto& w) { return w.expired(); });
    for (const auto& weak : p.items) {
      if (auto item = weak.lock(); item && item->source() == handle) items.push_back(item);
    }
  }
  std::size_t ran = 0;
  for (const auto& item : items) ran += SimAccess::close(item) ? 1 : 0;
  return ran;
}

Stats stats() {
  std::lock_guard lock(state().mutex);
  return state().stats;
}

void reset() {
  // The table must be emptied first: supported_by_environment below may put the IsSupported
  // failure back, and clearing afterwards would lose it.
  platform::wgc::faults().reset();
  std::lock_guard lock(state().mutex);
  auto& p = state();
  p.contract_present = true;
  p.supported = platform::wgc::supported_by_environment();
  p.missing_properties.clear();
  p.sources.clear();
  // The session and item lists and the token counter are kept, so objects made earlier stay
  // reachable and tokens are not reused after a reset.
  p.stats = {};
}

}  // namespace torvex::platform::sim::wgc
