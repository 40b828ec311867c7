/*
 * Turns capture callbacks into calls on the shared frame handler and its outcome into the end of
 * the capture thread's message loop. Both delegates share the halt flag, the error slot and the
 * handler cell, whose mutex is held for each handler call. A frame passes from the pool through a
 * size check into a CaptureFrame; a handler error or stop request then sets the halt flag and
 * posts WM_QUIT. Closing the item ends the loop the same way, whatever the handler answers.
 * Textures from outside the pool are wrapped into the same record by a separate function.
 */
#include "app/src/adapters/recording/capture/delegates.h"

#include <cstdio>
#include <cstdlib>

#include "platform/win32/error.h"

namespace torvex::adapters::recording::capture {
namespace {

namespace win32 = platform::win32;

// The last error of a failed post, as the delegate's HRESULT.
win32::Hresult post_quit(win32::ThreadId thread) {
  auto posted = win32::post_thread_message(thread, win32::kWmQuit, 0, 0);
  return posted ? win32::kSOk : posted.error().code;
}

}  // namespace

void ErrorSlot::store(HandlerError e) {
  std::lock_guard lock(mutex);
  error = std::move(e);
}

// Leaves the slot empty, so a second call without a store in between returns nullopt.
std::optional<HandlerError> ErrorSlot::take() {
  std::lock_guard lock(mutex);
  return std::exchange(error, std::nullopt);
}

win32::Hresult DelegateIdentity::query(win32::Unknown* self, const win32::Guid& iid, void** out) {
  // Without an out pointer there is nowhere to write; past this check *out is nulled first, so
  // each failing return leaves the caller a null pointer.
  if (out == nullptr) return win32::kEPointer;
  *out = nullptr;
  if (iid == win32::kIidIUnknown || iid == win32::kIidIAgileObject || iid == own_iid_) {
    *out = self;
    self->add_ref();
    return win32::kSOk;
  }
  if (iid == win32::kIidIMarshal) {
    // The lock keeps two threads asking for IMarshal at once from each creating a marshaler; the
    // first one made is kept for later queries. A failed creation stores nothing, so the next
    // query tries again.
    std::lock_guard lock(marshaler_mutex_);
    if (!marshaler_) {
      auto made = win32::co_create_free_threaded_marshaler(self);
      if (!made) return made.error().code;
      marshaler_ = std::move(*made);
    }
    *out = marshaler_.get();
    self->add_ref();  // the marshaler is aggregated: it counts on its outer object
    return win32::kSOk;
  }
  return win32::kENoInterface;
}

ComRef<FrameArrivedDelegate> FrameArrivedDelegate::create(FrameArrivedState state) {
  // The count starts at 1 and ComRef adopts that reference, so an add_ref here would keep the
  // object alive forever.
  return ComRef<FrameArrivedDelegate>(new FrameArrivedDelegate(std::move(state)));
}

win32::Hresult FrameArrivedDelegate::query_interface(const win32::Guid& iid, void** out) {
  return identity_.query(this, iid, out);
}

std::uint32_t FrameArrivedDelegate::release() {
  // The count is copied to a local because identity_ is destroyed with the object; no member may
  // be touched after the delete.
  auto left = identity_.release();
  if (left == 0) delete this;
  return left;
}

win32::Hresult FrameArrivedDelegate::invoke(platform::wgc::FramePool* sender, void* /*args*/) {
  // Frames that arrive after a stop are left in the pool and reported as success, so the handler
  // sees none of them.
  if (state_.halt->load()) return win32::kSOk;
  if (sender == nullptr) {
    std::fputs("FrameArrived parameter was None this should never happen.\n", stderr);
    std::abort();
  }
  auto next = sender->try_get_next_frame();
  if (!next) return next.error().code;
  if (*next == nullptr) return win32::kEPointer;
  auto platform_frame = std::move(*next);
  auto content = platform_frame->content_size();
  const auto& surface = platform_frame->surface();
  if (surface == nullptr || surface->texture() == nullptr) return win32::kEPointer;
  auto texture = surface->texture();
  auto desc = texture->desc();

  // The pool is recreated with 2 buffers when the content size changes, say from 800x600 to
  // 1000x600. The size is remembered only after success, so a failed recreate is tried again on
  // the next frame.
  if (content != *state_.last_size) {
    auto recreated = sender->recreate(state_.direct3d_device, state_.pixel_format, 2, content);
    if (!recreated) return recreated.error().code;
    *state_.last_size = content;
  }

  wgc_direct::CaptureFrame frame;
  frame.title_bar_height = state_.title_bar_height;
  // The device and context are raw pointers borrowed from state_, so the handler must not use them
  // beyond the delegate's lifetime.
  frame.device = state_.device.get();
  frame.surface = surface;
  frame.texture = std::move(texture);
  frame.context = state_.context.get();
  frame.capture_frame = platform_frame;
  // The current texture still has the size from before the recreate, so after growth from 800 to
  // 1000 the content width is 1000 while desc.width is 800; both go into the clamp.
  frame.content_width = wgc_direct::clamp_content_side(content.width, desc.width);
  frame.content_height = wgc_direct::clamp_content_side(content.height, desc.height);
  frame.texture_desc = desc;
  frame.color_format = state_.pixel_format;

  CaptureControl control;
  std::expected<void, HandlerError> handled;
  {
    std::lock_guard lock(state_.handler->mutex);
    handled = state_.handler->handler->on_captured_frame(frame, control);
  }
  if (!handled || control.stop) {
    // The error is stored before the halt flag is raised, so a thread that sees the flag after a
    // failed frame finds the error in place. A plain stop request stores none.
    if (!handled) state_.errors->store(std::move(handled.error()));
    state_.halt->store(true);
    return post_quit(state_.thread);
  }
  return win32::kSOk;
}

ComRef<ClosedDelegate> ClosedDelegate::create(ClosedState state) {
  return ComRef<ClosedDelegate>(new ClosedDelegate(std::move(state)));
}

win32::Hresult ClosedDelegate::query_interface(const win32::Guid& iid, void** out) {
  return identity_.query(this, iid, out);
}

std::uint32_t ClosedDelegate::release() {
  auto left = identity_.release();
  if (left == 0) delete this;
  return left;
}

win32::Hresult ClosedDelegate::invoke(platform::wgc::GraphicsCaptureItem* /*sender*/,
                                      void* /*args*/) {
  // Raised before waiting for the handler's mutex, so frame callbacks that start from here on
  // return early.
  state_.halt->store(true);
  std::expected<void, HandlerError> closed;
  {
    std::lock_guard lock(state_.handler->mutex);
    closed = state_.handler->handler->on_capture_closed();
  }
  if (!closed) state_.errors->store(std::move(closed.error()));
  return post_quit(state_.thread);
}

std::expected<wgc_direct::CaptureFrame, win32::Error> wrap_texture_as_capture_frame(
    platform::d3d11::Device& device, std::shared_ptr<platform::d3d11::Texture2D> texture,
    platform::d3d11::DeviceContext& context, const platform::d3d11::Texture2DDesc& desc,
    std::uint32_t pixel_format, std::int64_t capture_time) {
  auto inspectable = platform::winrt::create_direct3d11_surface_from_dxgi_surface(texture);
  if (!inspectable) return std::unexpected(inspectable.error());
  // A null result without an error gets code 0, so callers must test the expected itself and not
  // the code.
  if (*inspectable == nullptr) return std::unexpected(win32::Error{0});
  auto surface = (*inspectable)->query_direct3d_surface();
  if (!surface) return std::unexpected(surface.error());
  if (*surface == nullptr) return std::unexpected(win32::Error{0});

  wgc_direct::CaptureFrame frame;
  frame.capture_time = capture_time;
  frame.device = &device;
  frame.surface = std::move(*surface);
  // Moved only now, since the surface above was made from the same texture.
  frame.texture = std::move(texture);
  frame.context = &context;
  // The whole texture counts as content, so there is nothing to clamp.
  frame.content_width = desc.width;
  frame.content_height = desc.height;
  frame.texture_desc = desc;
  frame.color_format = pixel_format;
  return frame;
}

}  // namespace torvex::adapters::recording::capture
