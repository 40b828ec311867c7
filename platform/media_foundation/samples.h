#pragma once
// Media samples and buffers of the Media Foundation stand-in, the DXGI
// device manager and the video sample allocator. Objects live on the thread
// that uses them (the capture thread); only the allocator's count of
// samples out is shared with the threads that release them.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/media_foundation/media_foundation.h"

namespace torvex::platform::media_foundation {

class DxgiBuffer;

/// IMFMediaBuffer: bytes with a maximum and a current length.
class MediaBuffer : public win32::LiveObject {
 public:
  explicit MediaBuffer(std::uint32_t max_length) : bytes_(max_length) {}
  virtual ~MediaBuffer() = default;

  /// Lock: the whole buffer, its maximum and current length. A locked
  /// buffer cannot be locked again (MF_E_INVALIDREQUEST in the real one).
  struct Locked {
    std::uint8_t* data = nullptr;
    std::uint32_t max_length = 0;
    std::uint32_t current_length = 0;
  };
  std::expected<Locked, Error> lock();
  std::expected<void, Error> unlock();
  std::uint32_t current_length() const { return current_length_; }
  /// E_INVALIDARG beyond the maximum.
  std::expected<void, Error> set_current_length(std::uint32_t length);
  std::uint32_t max_length() const { return static_cast<std::uint32_t>(bytes_.size()); }

  /// The IMFDXGIBuffer face; E_NOINTERFACE for memory buffers.
  virtual std::expected<DxgiBuffer*, Error> query_dxgi_buffer();

 protected:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t current_length_ = 0;
  bool locked_ = false;
};

/// A buffer over one subresource of a Direct3D 11 texture.
class DxgiBuffer : public MediaBuffer {
 public:
  DxgiBuffer(std::shared_ptr<d3d11::Texture2D> texture, std::uint32_t subresource)
      : MediaBuffer(0), texture_(std::move(texture)), subresource_(subresource) {}
  std::expected<DxgiBuffer*, Error> query_dxgi_buffer() override { return this; }
  std::expected<std::shared_ptr<d3d11::Texture2D>, Error> get_resource() const;
  std::uint32_t subresource_index() const { return subresource_; }

 private:
  std::shared_ptr<d3d11::Texture2D> texture_;
  std::uint32_t subresource_ = 0;
};

/// IMFSample: buffers, time, duration and attributes.
class Sample : public Attributes {
 public:
  void add_buffer(std::shared_ptr<MediaBuffer> buffer) { buffers_.push_back(std::move(buffer)); }
  std::size_t buffer_count() const { return buffers_.size(); }
  /// E_INVALIDARG past the end.
  std::expected<std::shared_ptr<MediaBuffer>, Error> get_buffer_by_index(std::size_t index) const;
  /// One memory buffer with the current bytes of all buffers in order.
  std::expected<std::shared_ptr<MediaBuffer>, Error> convert_to_contiguous_buffer();

  void set_sample_time(std::int64_t time) { time_ = time; }
  /// MF_E_NO_SAMPLE_TIMESTAMP when never set.
  std::expected<std::int64_t, Error> get_sample_time() const;
  void set_sample_duration(std::int64_t duration) { duration_ = duration; }
  std::expected<std::int64_t, Error> get_sample_duration() const;

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
};

/// IMFDXGIDeviceManager.
class DxgiDeviceManager : public win32::LiveObject {
 public:
  explicit DxgiDeviceManager(std::uint32_t token) : token_(token) {}
  /// E_INVALIDARG for a null device or a wrong token.
  std::expected<void, Error> reset_device(std::shared_ptr<d3d11::Device> device,
                                          std::uint32_t token);
  /// MF_E_NOT_INITIALIZED before reset_device.
  std::expected<std::shared_ptr<d3d11::Device>, Error> device() const;

 private:
  std::uint32_t token_;
  std::shared_ptr<d3d11::Device> device_;
};

struct CreatedDeviceManager {
  std::uint32_t reset_token = 0;
  std::shared_ptr<DxgiDeviceManager> manager;
};

/// IMFVideoSampleAllocatorEx: samples over NV12 textures of the manager's
/// device. At most `maximum` samples are out at once; more is
/// MF_E_SAMPLEALLOCATOR_EMPTY until one is released.
class VideoSampleAllocator : public win32::LiveObject,
                             public std::enable_shared_from_this<VideoSampleAllocator> {
 public:
  std::expected<void, Error> set_directx_manager(std::shared_ptr<DxgiDeviceManager> manager);
  std::expected<void, Error> initialize_sample_allocator_ex(std::uint32_t initial,
                                                            std::uint32_t maximum,
                                                            const Attributes* attributes,
                                                            const MediaType& type);
  std::expected<std::shared_ptr<Sample>, Error> allocate_sample();
  /// Samples handed out and not yet released.
  std::uint32_t samples_out() const;
  /// The most samples that were ever out at once.
  std::uint32_t most_samples_out() const;
  /// Scripted: every allocation finds the pool empty.
  void set_always_empty(bool on) { allocator_empty_ = on; }

 private:
  std::shared_ptr<DxgiDeviceManager> manager_;
  std::uint32_t maximum_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::shared_ptr<d3d11::Texture2D>> free_;
  mutable std::mutex mutex_;
  std::uint32_t out_ = 0;
  std::uint32_t most_out_ = 0;
  bool initialized_ = false;
  bool allocator_empty_ = false;
};

std::expected<std::shared_ptr<Sample>, Error> mf_create_sample();
std::expected<std::shared_ptr<MediaBuffer>, Error> mf_create_memory_buffer(std::uint32_t length);
std::expected<CreatedDeviceManager, Error> mf_create_dxgi_device_manager();
std::expected<std::shared_ptr<VideoSampleAllocator>, Error> mf_create_video_sample_allocator_ex();

/// The most samples any allocator had out at once since the last reset.
std::uint32_t most_allocator_samples_out_all();
void reset_allocator_counters();

}  // namespace torvex::platform::media_foundation
