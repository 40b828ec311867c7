/*
 * Implements media buffers, the samples that hold them, the device manager and a pooling allocator
 * of NV12 texture samples. A manager needs its device before the allocator accepts it, and the
 * allocator needs both that manager and a media type before it hands out samples. Each pooled
 * sample carries a deleter that returns its texture to the allocator for reuse. Two atomics are
 * shared by all allocators: a peak count of samples out, and a switch that new allocators copy.
 */
#include "platform/media_foundation/samples.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/media_foundation/faults.h"
#include "platform/media_foundation/guids.h"
#include "platform/media_foundation/source_reader.h"

namespace torvex::platform::media_foundation {
namespace sim = platform::sim::media_foundation;

namespace {

// The highest peak of a single allocator, not a sum: peaks of 3 and 5 give 5.
std::atomic<std::uint32_t> g_most_out{0};
std::atomic<bool> g_allocators_empty{false};

}  // namespace

std::uint32_t most_allocator_samples_out_all() { return g_most_out.load(); }
void reset_allocator_counters() {
  g_most_out = 0;
  g_allocators_empty = false;
}

// The lock is a plain flag, not a mutex: a second call fails at once instead of waiting. The
// returned pointer refers to the buffer's own storage, so the buffer must outlive its use.
std::expected<MediaBuffer::Locked, Error> MediaBuffer::lock() {
  if (locked_) {
    return std::unexpected(Error{kMfEInvalidRequest});
  }
  locked_ = true;
  return Locked{bytes_.data(), max_length(), current_length_};
}

std::expected<void, Error> MediaBuffer::unlock() {
  if (!locked_) {
    return std::unexpected(Error{kMfEInvalidRequest});
  }
  locked_ = false;
  return {};
}

// May equal the maximum, and works whether or not the buffer is locked. Writing through the locked
// pointer does not change this length, so a writer has to set it.
std::expected<void, Error> MediaBuffer::set_current_length(std::uint32_t length) {
  if (length > max_length()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  current_length_ = length;
  return {};
}

std::expected<DxgiBuffer*, Error> MediaBuffer::query_dxgi_buffer() {
  return std::unexpected(Error{win32::kENoInterface});
}

std::expected<std::shared_ptr<d3d11::Texture2D>, Error> DxgiBuffer::get_resource() const {
  if (!texture_) {
    return std::unexpected(Error{win32::kEPointer});
  }
  return texture_;
}

std::expected<std::shared_ptr<MediaBuffer>, Error> Sample::get_buffer_by_index(
    std::size_t index) const {
  if (index >= buffers_.size()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return buffers_[index];
}

// A lone buffer is returned as it is, without copying, so changes to it show in the sample.
// Several are joined into a new buffer that replaces them, after which another call takes the
// short path.
std::expected<std::shared_ptr<MediaBuffer>, Error> Sample::convert_to_contiguous_buffer() {
  if (buffers_.empty()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  if (buffers_.size() == 1) {
    return buffers_.front();
  }
  std::uint64_t total = 0;
  for (const auto& buffer : buffers_) {
    total += buffer->current_length();
  }
  auto joined = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(total));
  // Needs no check, because a buffer just created cannot be locked yet.
  auto into = joined->lock();
  std::uint32_t at = 0;
  for (const auto& buffer : buffers_) {
    auto from = buffer->lock();
    // Fails if a source buffer is still locked by someone else. The sample's buffer list is
    // untouched at this point, and the earlier sources have been unlocked again.
    if (!from) {
      return std::unexpected(from.error());
    }
    // Only the current bytes are taken. With lengths 100 and 50, the second copy starts at offset
    // 100 and the joined length becomes 150.
    std::memcpy(into->data + at, from->data, from->current_length);
    at += from->current_length;
    (void)buffer->unlock();
  }
  (void)joined->unlock();
  (void)joined->set_current_length(at);
  buffers_.assign(1, joined);
  return joined;
}

std::expected<std::int64_t, Error> Sample::get_sample_time() const {
  // The optional keeps a time of 0 distinct from one that was never set.
  if (!time_) {
    return std::unexpected(Error{kMfENoSampleTimestamp});
  }
  return *time_;
}

std::expected<std::int64_t, Error> Sample::get_sample_duration() const {
  if (!duration_) {
    return std::unexpected(Error{kMfENoSampleTimestamp});
  }
  return *duration_;
}

std::expected<void, Error> DxgiDeviceManager::reset_device(std::shared_ptr<d3d11::Device> device,
                                                           std::uint32_t token) {
  // The token has to be the one this manager was created with. A refused call keeps the previous
  // device.
  if (!device || token != token_) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  device_ = std::move(device);
  return {};
}

std::expected<std::shared_ptr<d3d11::Device>, Error> DxgiDeviceManager::device() const {
  if (!device_) {
    return std::unexpected(Error{kMfENotInitialized});
  }
  return device_;
}

std::expected<void, Error> VideoSampleAllocator::set_directx_manager(
    std::shared_ptr<DxgiDeviceManager> manager) {
  // The device must already be set, so reset_device comes before this call.
  if (!manager || !manager->device()) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  manager_ = std::move(manager);
  return {};
}

std::expected<void, Error> VideoSampleAllocator::initialize_sample_allocator_ex(
    std::uint32_t initial, std::uint32_t maximum, const Attributes* /*attributes*/,
    const MediaType& type) {
  // The initial count is only checked against the maximum; no textures are created ahead of time.
  if (!manager_ || maximum == 0 || initial > maximum) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  auto subtype = type.get_guid(guids::kMtSubtype);
  auto size = type.get_uint64(guids::kMtFrameSize);
  if (!subtype || *subtype != guids::kFormatNv12 || !size) {
    return std::unexpected(Error{kMfEInvalidType});
  }
  maximum_ = maximum;
  // The frame size packs the width into the upper 32 bits and the height into the lower:
  // 0x0000078000000438 is 1920 by 1080.
  width_ = static_cast<std::uint32_t>(*size >> 32);
  height_ = static_cast<std::uint32_t>(*size);
  initialized_ = true;
  return {};
}

std::expected<std::shared_ptr<Sample>, Error> VideoSampleAllocator::allocate_sample() {
  if (!initialized_) {
    return std::unexpected(Error{kMfENotInitialized});
  }
  std::shared_ptr<d3d11::Texture2D> texture;
  {
    std::lock_guard lock(mutex_);
    // The count is raised only in a later block, so the limit relies on one thread allocating at a
    // time. Releases on other threads in between can only lower it.
    if (out_ >= maximum_ || allocator_empty_) {
      return std::unexpected(Error{kMfESampleAllocatorEmpty});
    }
    if (!free_.empty()) {
      // The texture returned last is reused first, and its old contents are not cleared.
      texture = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Textures are created on demand and outside the lock, so threads releasing samples do not wait
  // for the device. A failure here uses up no slot, since the count has not been raised yet.
  if (!texture) {
    d3d11::Texture2DDesc desc;
    desc.width = width_;
    desc.height = height_;
    desc.format = d3d11::kFormatNv12;
    desc.bind_flags = d3d11::kBindRenderTarget | d3d11::kBindShaderResource;
    auto device = manager_->device();
    if (!device) {
      return std::unexpected(device.error());
    }
    auto made = (*device)->create_texture2d(desc);
    // Creation may also succeed without giving a texture; that is reported as an error holding
    // code 0.
    if (!made || !*made) {
      return std::unexpected(made ? Error{0} : made.error());
    }
    texture = std::move(*made);
  }
  {
    std::lock_guard lock(mutex_);
    ++out_;
    most_out_ = std::max(most_out_, out_);
    std::uint32_t seen = g_most_out.load();
    // Raises the shared peak only if this allocator's is higher. If seen is 2 and the peak 4, it
    // stores 4; should another allocator store 5 first, the exchange reloads seen and the loop
    // ends.
    while (seen < most_out_ && !g_most_out.compare_exchange_weak(seen, most_out_)) {
    }
  }
  // The sample goes back to the pool when its last holder lets go, as a
  // real allocator's tracked sample does.
  std::weak_ptr<VideoSampleAllocator> owner = weak_from_this();
  auto* sample = new Sample();
  sample->add_buffer(std::make_shared<DxgiBuffer>(texture, 0));
  // Runs on whichever thread drops the last reference, hence the mutex. The weak owner lets a
  // sample outlive its allocator, in which case the texture is simply released. Capturing the
  // texture keeps it alive after the sample is deleted, and the deletion happens before the lock
  // is taken.
  return std::shared_ptr<Sample>(sample, [owner, texture](Sample* done) {
    delete done;
    if (auto allocator = owner.lock()) {
      std::lock_guard lock(allocator->mutex_);
      --allocator->out_;
      allocator->free_.push_back(texture);
    }
  });
}

std::uint32_t VideoSampleAllocator::samples_out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::uint32_t VideoSampleAllocator::most_samples_out() const {
  std::lock_guard lock(mutex_);
  return most_out_;
}

std::expected<std::shared_ptr<Sample>, Error> mf_create_sample() {
  if (auto failed = scripted<Sample>(sim::Point::CreateSample)) {
    return *failed;
  }
  return std::make_shared<Sample>();
}

std::expected<std::shared_ptr<MediaBuffer>, Error> mf_create_memory_buffer(std::uint32_t length) {
  if (auto failed = scripted<MediaBuffer>(sim::Point::CreateMemoryBuffer)) {
    return *failed;
  }
  // The new buffer is zero-filled with a current length of 0, whatever its maximum.
  return std::make_shared<MediaBuffer>(length);
}

std::expected<CreatedDeviceManager, Error> mf_create_dxgi_device_manager() {
  if (auto failed = scripted<DxgiDeviceManager>(sim::Point::CreateDeviceManager)) {
    // The scripted result is typed for the manager alone, so it is unpacked here: an error is
    // passed on, and a success without an object becomes token 0 with a null manager.
    if (!*failed) {
      return std::unexpected(failed->error());
    }
    return CreatedDeviceManager{0, nullptr};
  }
  static std::atomic<std::uint32_t> next_token{0x5eed};
  // Consecutive managers get different tokens, so one manager's token is refused by the next.
  std::uint32_t token = next_token.fetch_add(1);
  return CreatedDeviceManager{token, std::make_shared<DxgiDeviceManager>(token)};
}

std::expected<std::shared_ptr<VideoSampleAllocator>, Error> mf_create_video_sample_allocator_ex() {
  if (auto failed = scripted<VideoSampleAllocator>(sim::Point::CreateSampleAllocator)) {
    return *failed;
  }
  auto allocator = std::make_shared<VideoSampleAllocator>();
  // Copied once at creation; changing the switch later does not affect this allocator.
  allocator->set_always_empty(g_allocators_empty.load());
  return allocator;
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

void set_allocators_empty(bool on) { platform::media_foundation::g_allocators_empty = on; }

}  // namespace torvex::platform::sim::media_foundation
