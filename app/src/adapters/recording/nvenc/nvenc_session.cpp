/*
 * Feeds D3D11 textures to an NVENC encoder and stores the encoded bytes in a file or in memory.
 * open() sets up the session, encode_frame() queues pictures in in_flight_, and collect_oldest()
 * takes them from the front, so output keeps submission order. nvenc_finish_ram_segment() cuts off
 * the bytes gathered in memory and lets encoding go on, while finish() ends the stream and
 * consumes the session. The destructor hands back the NVENC resources still held. The session has
 * no mutex, so calls on it must not overlap.
 */
#include "app/src/adapters/recording/nvenc/nvenc_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "app/src/adapters/recording/native_encoder/codec_info.h"
#include "core/src/log/log.h"
#include "nvenc/api.h"

namespace torvex::adapters::recording::nvenc {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::adapters::recording::nvenc";
// When a fourth texture arrives the oldest registration goes: with A, B and C registered, D leaves
// B, C and D.
constexpr std::size_t kMaxRegisteredInputs = 3;

using native_encoder::Bytes;

std::unexpected<NvencEncoderError> api_error(NvencStatus status) {
  return std::unexpected(NvencEncoderError(NvencEncoderError::Nvenc{status}));
}

std::unexpected<NvencEncoderError> io_error(int error) {
  return std::unexpected(
      NvencEncoderError(NvencEncoderError::Io{std::error_code(error, std::generic_category())}));
}

// 0 (auto) encodes as H.264.
std::uint8_t effective_codec(std::uint8_t codec) { return codec == 0 ? 1 : codec; }

NvencGuid codec_guid(std::uint8_t codec) {
  switch (effective_codec(codec)) {
    case 1:
      return kNvencCodecH264Guid;
    case 2:
      return kNvencCodecHevcGuid;
    default:
      return kNvencCodecAv1Guid;
  }
}

// frame rate x segment seconds, each at least 1, saturating.
std::uint32_t group_length(const NvencSessionSettings& settings) {
  // Multiplied in 64 bits: 60 fps and 2 s give 120, while 4,000,000,000 fps and 10 s would wrap in
  // 32 bits and are clamped below instead.
  std::uint64_t product = std::uint64_t{std::max<std::uint32_t>(settings.frame_rate, 1)} *
                          std::max<std::uint32_t>(settings.segment_seconds, 1);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(product, std::numeric_limits<std::uint32_t>::max()));
}

// Covers the entries this session calls through the function list, so later code can call them
// without a null check. A new call through the list needs its entry added here.
bool all_entries(const NvencFunctionList& f) {
  return f.get_encode_preset_count && f.get_encode_preset_guids && f.get_encode_preset_config_ex &&
         f.initialize_encoder && f.create_bitstream_buffer && f.destroy_bitstream_buffer &&
         f.register_resource && f.unregister_resource && f.map_input_resource &&
         f.unmap_input_resource && f.encode_picture && f.lock_bitstream && f.unlock_bitstream &&
         f.get_last_error_string;
}

NvencVui recording_vui() {
  // Limited-range BT.709 with the sRGB transfer of a desktop capture.
  return NvencVui{1, 5, 0, 1, 1, 13, 1};
}

// Appends a start code and the unit to the end of out, so the order of the calls is the order in
// the stream.
void prepend_annex_b(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& nal) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::expected<std::unique_ptr<NvencSession>, NvencEncoderError> NvencSession::open(
    const NvencSessionSettings& settings, platform::d3d11::Device& device) {
  // Loading the API comes before opening the file, so a machine without it does not get an
  // existing segment file truncated.
  if (auto api = ::torvex::nvenc::nvenc_api(); !api) {
    return std::unexpected(NvencEncoderError::Runtime{api.error().text});
  }
  std::unique_ptr<NvencSession> session(new NvencSession(settings));
  if (settings.storage_kind == 1) {
    session->file_ =
        ::open(settings.segment_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (session->file_ < 0) {
      return io_error(errno);
    }
  } else {
    // Reserves the expected segment size to avoid regrowing while recording: 6,000,000 bit/s for 2
    // s is 12,000,000 bits, or 1,500,000 bytes. The buffer can still grow past that.
    std::uint64_t bits =
        std::uint64_t{settings.bitrate} * std::max<std::uint32_t>(settings.segment_seconds, 1);
    if (bits >= 8) {
      session->buffer_.reserve(static_cast<std::size_t>(bits / 8));
    }
  }
  // A failure from here on drops the session: the file closes and stays
  // on disk, empty.
  if (auto initialized = session->initialize(device); !initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  return session;
}

// Opens the encoder, checks that the driver offers the codec and the P3 preset, adapts the
// preset's configuration, and creates the output buffers. An early return may leave this half
// done; the caller then drops the session, and release() frees what exists.
std::expected<void, NvencEncoderError> NvencSession::initialize(platform::d3d11::Device& device) {
  auto opened = ::torvex::nvenc::NvencSession::open_d3d11(device);
  if (!opened) {
    return std::unexpected(NvencEncoderError(opened.error()));
  }
  // Stored before the function list is checked. If the check fails, release() still closes the
  // encoder and calls no list entry, because nothing has been registered or created yet.
  encoder_ = std::move(*opened);
  const NvencFunctionList& f = encoder_->functions();
  if (!all_entries(f)) {
    return std::unexpected(NvencEncoderError::Runtime{
        "NvEncodeAPICreateInstance returned an incomplete function list"});
  }
  void* handle = encoder_->handle();
  const NvencGuid codec = codec_guid(settings_.codec);
  const std::string_view name = native_encoder::codec_name(effective_codec(settings_.codec));

  auto codecs = encoder_->encode_guids();
  if (!codecs) {
    return std::unexpected(NvencEncoderError(codecs.error()));
  }
  if (std::find(codecs->begin(), codecs->end(), codec) == codecs->end()) {
    return std::unexpected(NvencEncoderError::Runtime{
        fmt::format("NVIDIA driver reports no {} encode support", name)});
  }

  std::uint32_t preset_count = 0;
  if (NvencStatus status = f.get_encode_preset_count(handle, codec, &preset_count); status != 0) {
    return api_error(status);
  }
  std::vector<NvencGuid> presets(preset_count);
  std::uint32_t listed = 0;
  if (preset_count > 0) {
    NvencStatus status =
        f.get_encode_preset_guids(handle, codec, presets.data(), preset_count, &listed);
    if (status != 0) {
      return api_error(status);
    }
  }
  // Trims the list to the entries the driver filled in: with a count of 5 and 3 listed, the two
  // zeroed GUIDs are dropped. A count of 0 leaves it empty and ends in the error below.
  presets.resize(std::min(listed, preset_count));
  if (std::find(presets.begin(), presets.end(), kNvencPresetP3Guid) == presets.end()) {
    return std::unexpected(NvencEncoderError::Runtime{
        fmt::format("NVIDIA driver reports no P3 low-latency preset support for {}", name)});
  }

  NvencPresetConfig preset{};
  preset.version = kNvencPresetConfigVersion;
  preset.preset_cfg.version = kNvencConfigVersion;
  if (NvencStatus status = f.get_encode_preset_config_ex(handle, codec, kNvencPresetP3Guid,
                                                         kNvencTuningLowLatency, &preset);
      status != 0) {
    return api_error(status);
  }
  // Only the group, B-frames, rate control and colour signalling change; the
  // preset keeps profile, level, VBV sizes, maximum bitrate and references.
  NvencConfig config = preset.preset_cfg;
  config.version = kNvencConfigVersion;
  config.gop_length = group_length(settings_);
  // 1 means no B-frames, so pictures finish in the order they were submitted, which collecting
  // from the front relies on.
  config.frame_interval_p = 1;
  config.rc_params.rate_control_mode = kNvencRateControlVbr;
  config.rc_params.average_bit_rate = settings_.bitrate;
  if (effective_codec(settings_.codec) == 1) {
    config.encode_codec_config.h264.vui = recording_vui();
  } else if (effective_codec(settings_.codec) == 2) {
    config.encode_codec_config.hevc.vui = recording_vui();
  }

  // Only the display aspect ratio is raised to at least 1; the encode size is passed on as
  // configured.
  const std::uint32_t width = std::max<std::uint32_t>(settings_.width, 1);
  const std::uint32_t height = std::max<std::uint32_t>(settings_.height, 1);
  NvencInitializeParams init{};
  init.version = kNvencInitializeParamsVersion;
  init.encode_guid = codec;
  init.preset_guid = kNvencPresetP3Guid;
  init.encode_width = settings_.width;
  init.encode_height = settings_.height;
  init.dar_width = width;
  init.dar_height = height;
  init.frame_rate_num = settings_.frame_rate;
  init.frame_rate_den = 1;
  init.enable_encode_async = 0;
  init.enable_ptd = 1;
  // Points to a local, so config has to live until initialize_encoder has returned.
  init.encode_config = &config;
  init.max_encode_width = settings_.width;
  init.max_encode_height = settings_.height;
  init.tuning_info = kNvencTuningLowLatency;
  init.buffer_format = kNvencBufferFormatArgb;
  if (NvencStatus status = f.initialize_encoder(handle, &init); status != 0) {
    return api_error(status);
  }

  // One output buffer for each picture allowed in flight. If a creation fails, the buffers already
  // in bitstreams_ are destroyed by release().
  for (std::size_t i = 0; i < depth(); ++i) {
    NvencCreateBitstreamBuffer bitstream{};
    bitstream.version = kNvencCreateBitstreamBufferVersion;
    if (NvencStatus status = f.create_bitstream_buffer(handle, &bitstream); status != 0) {
      return api_error(status);
    }
    bitstreams_.push_back(bitstream.bitstream_buffer);
  }
  return {};
}

// A setting of 0 counts as 1, so there is at least one output buffer and encode_frame() can make
// progress.
std::size_t NvencSession::depth() const {
  return std::max<std::uint32_t>(settings_.pictures_in_flight, 1);
}

// Returns the registration of a texture, making it on first use. Registered holds a shared
// pointer, so the texture stays alive and its address cannot be reused by another one while it is
// compared here. The returned pointer refers into registered_ and must not be kept across another
// call, which may erase or add entries.
std::expected<NvencSession::Registered*, NvencEncoderError> NvencSession::registered_input(
    const std::shared_ptr<platform::d3d11::Texture2D>& texture) {
  for (auto& input : registered_) {
    if (input.texture == texture) {
      return &input;
    }
  }
  const NvencFunctionList& f = encoder_->functions();
  if (registered_.size() >= kMaxRegisteredInputs) {
    // Pictures that still read the oldest texture are collected first, because that also unmaps
    // it, and a mapped resource must not be unregistered.
    if (auto collected = collect_through(registered_.front().handle); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
    (void)f.unregister_resource(encoder_->handle(), registered_.front().handle);
    registered_.erase(registered_.begin());
  }
  NvencRegisterResource params{};
  params.version = kNvencRegisterResourceVersion;
  params.resource_type = kNvencResourceTypeDirectX;
  params.width = texture->desc().width;
  params.height = texture->desc().height;
  params.pitch = 0;
  params.sub_resource_index = 0;
  params.resource_to_register = texture.get();
  params.buffer_format = kNvencBufferFormatArgb;
  if (NvencStatus status = f.register_resource(encoder_->handle(), &params); status != 0) {
    return api_error(status);
  }
  registered_.push_back(
      Registered{texture, params.registered_resource, params.width, params.height, 0});
  return &registered_.back();
}

std::expected<void, NvencEncoderError> NvencSession::encode_frame(
    const std::shared_ptr<platform::d3d11::Texture2D>& texture) {
  // Checked before the texture is registered, so a frame of the wrong size neither takes a
  // registration slot nor pushes another texture out.
  const auto& desc = texture->desc();
  if (desc.width != settings_.width || desc.height != settings_.height) {
    return std::unexpected(NvencEncoderError::InputSizeMismatch{desc.width, desc.height,
                                                                settings_.width, settings_.height});
  }
  auto input = registered_input(texture);
  if (!input) {
    return std::unexpected(std::move(input.error()));
  }
  // A texture still read by an earlier picture, or no buffer free: wait
  // for the oldest pictures first.
  if (auto collected = collect_through((*input)->handle); !collected) {
    return collected;
  }
  if (in_flight_.size() >= depth()) {
    if (auto collected = collect_oldest(true); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  void* bitstream = nullptr;
  // A free buffer exists at this point: there are depth() buffers, fewer than depth() pictures are
  // in flight, and each of those holds one.
  for (void* candidate : bitstreams_) {
    if (std::none_of(in_flight_.begin(), in_flight_.end(),
                     [&](const InFlight& p) { return p.bitstream == candidate; })) {
      bitstream = candidate;
      break;
    }
  }
  const NvencFunctionList& f = encoder_->functions();
  void* handle = encoder_->handle();

  // An IDR starts each group by picture count, with 60 fps and 2 s at pictures 0, 120 and 240. A
  // forced one comes on top and does not shift the count: after a cut at picture 50, pictures 50
  // and 120 are both IDRs.
  const bool idr = force_idr_ || submitted_ % group_length(settings_) == 0;
  force_idr_ = false;

  NvencMapInputResource map{};
  map.version = kNvencMapInputResourceVersion;
  map.registered_resource = (*input)->handle;
  if (NvencStatus status = f.map_input_resource(handle, &map); status != 0) {
    return api_error(status);
  }

  NvencPicParams picture{};
  picture.version = kNvencPicParamsVersion;
  picture.input_width = (*input)->width;
  picture.input_height = (*input)->height;
  picture.input_pitch = (*input)->pitch;
  // Sending the parameter sets with each IDR lets decoding start at that picture.
  picture.encode_pic_flags = idr ? (kNvencPicFlagForceIdr | kNvencPicFlagOutputSpsPps) : 0;
  picture.frame_idx = static_cast<std::uint32_t>(submitted_);
  // The timestamp is the picture's number and not a clock time.
  picture.input_time_stamp = submitted_;
  picture.input_duration = 0;
  picture.input_buffer = map.mapped_resource;
  picture.output_bitstream = bitstream;
  picture.buffer_format = kNvencBufferFormatArgb;
  picture.picture_struct = kNvencPictureStructFrame;
  picture.picture_type = idr ? kNvencPictureTypeIdr : kNvencPictureTypeP;
  if (NvencStatus status = f.encode_picture(handle, &picture); status != 0) {
    // The error text is fetched before the unmap, which is a further call on the same handle.
    const char* last = f.get_last_error_string(handle);
    std::printf("\"%s\"\n", last != nullptr ? last : "");
    std::fflush(stdout);
    (void)f.unmap_input_resource(handle, map.mapped_resource);
    return api_error(status);
  }
  // Queued and counted only once NVENC has accepted the picture, so a rejected one uses up no
  // number and leaves no entry to collect.
  in_flight_.push_back(InFlight{bitstream, (*input)->handle, map.mapped_resource});
  ++submitted_;

  // With a single buffer the call is synchronous: the picture just submitted is written before
  // returning, and in_flight_ is empty again.
  if (depth() == 1) {
    auto collected = collect_oldest(true);
    if (!collected) {
      return std::unexpected(std::move(collected.error()));
    }
    return {};
  }
  // Whatever is ready already goes out now, so the sink keeps up.
  while (!in_flight_.empty()) {
    auto collected = collect_oldest(false);
    if (!collected) {
      return std::unexpected(std::move(collected.error()));
    }
    if (!*collected) {
      break;
    }
  }
  return {};
}

// Writes out the front picture and removes it; in_flight_ must not be empty. Without wait, a
// picture that is still being encoded gives false and stays queued. Any other lock failure or a
// failed write returns an error, but the picture is unmapped and removed all the same, so a later
// call does not meet it again.
std::expected<bool, NvencEncoderError> NvencSession::collect_oldest(bool wait) {
  const NvencFunctionList& f = encoder_->functions();
  void* handle = encoder_->handle();
  // A copy, because done() pops the entry while its handles are still in use.
  const InFlight oldest = in_flight_.front();
  auto done = [&] {
    (void)f.unmap_input_resource(handle, oldest.mapped);
    in_flight_.pop_front();
  };
  NvencLockBitstream lock{};
  lock.version = kNvencLockBitstreamVersion;
  lock.do_not_wait = wait ? 0 : 1;
  lock.output_bitstream = oldest.bitstream;
  if (NvencStatus status = f.lock_bitstream(handle, &lock); status != 0) {
    if (!wait && status == kNvencErrLockBusy) {
      return false;
    }
    done();
    return api_error(status);
  }
  // A view into the locked output buffer, not a copy, so writing and scanning both have to be over
  // before the unlock.
  Bytes bytes(static_cast<const std::uint8_t*>(lock.bitstream_buffer_ptr),
              lock.bitstream_size_in_bytes);
  auto written = write(bytes);
  if (written) {
    collect_parameter_sets(bytes);
  }
  (void)f.unlock_bitstream(handle, oldest.bitstream);
  done();
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  ++frame_count_;
  return true;
}

// Collects from the front up to and including the last picture that uses the registration. With
// pictures on A, B, A, C and a request for A, the reverse search stops at the second A, the
// distance is 3, and only C stays queued. A registration with no picture in flight gives distance
// 0 and returns at once.
std::expected<void, NvencEncoderError> NvencSession::collect_through(void* registration) {
  auto last = std::find_if(in_flight_.rbegin(), in_flight_.rend(),
                           [&](const InFlight& p) { return p.registration == registration; });
  for (auto left = std::distance(last, in_flight_.rend()); left > 0; --left) {
    if (auto collected = collect_oldest(true); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  return {};
}

std::expected<void, NvencEncoderError> NvencSession::flush() {
  while (!in_flight_.empty()) {
    if (auto collected = collect_oldest(true); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  return {};
}

// A negative descriptor selects the memory buffer. For a file the loop goes on after a partial
// write, and a write interrupted by a signal is tried again.
std::expected<void, NvencEncoderError> NvencSession::write(Bytes bytes) {
  if (file_ < 0) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(file_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return io_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Remembers the H.264 or HEVC parameter sets seen in the output, so that a later memory segment
// lacking them can be given a copy. AV1 is left out because its stream is not made of NAL units.
void NvencSession::collect_parameter_sets(Bytes bytes) {
  const std::uint8_t codec = effective_codec(settings_.codec);
  if (codec != 1 && codec != 2) {
    return;
  }
  native_encoder::for_each_nal_unit(bytes, [&](Bytes nal) {
    if (codec == 1) {
      h264_sets_.collect(nal);
    } else {
      hevc_sets_.collect(nal);
    }
    return true;
  });
}

std::expected<std::optional<NvencSegment>, NvencEncoderError> nvenc_finish_ram_segment(
    NvencSession& session) {
  if (session.file_ >= 0 || session.settings_.storage_kind == 1) {
    return std::nullopt;
  }
  // The segment's last pictures belong in its bytes.
  if (auto flushed = session.flush(); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  if (session.buffer_.empty()) {
    return std::nullopt;
  }
  // The new buffer gets the old one's capacity, so the next segment starts with the same room and
  // the finished bytes move out without a copy.
  std::vector<std::uint8_t> bytes = std::move(session.buffer_);
  session.buffer_ = {};
  session.buffer_.reserve(bytes.capacity());

  const std::uint8_t codec = effective_codec(session.settings_.codec);
  const auto& h264 = session.h264_sets_;
  const auto& hevc = session.hevc_sets_;
  std::vector<std::uint8_t> head;
  // Remembered sets are added only when the segment has none and the full group is known; a lone
  // SPS without its PPS would not help a decoder. HEVC needs the VPS as well, placed first.
  if (codec == 1 && !native_encoder::h264_has_parameter_sets(bytes) && h264.sps && h264.pps) {
    prepend_annex_b(head, *h264.sps);
    prepend_annex_b(head, *h264.pps);
  } else if (codec == 2 && !native_encoder::hevc_has_parameter_sets(bytes) && hevc.vps &&
             hevc.sps && hevc.pps) {
    prepend_annex_b(head, *hevc.vps);
    prepend_annex_b(head, *hevc.sps);
    prepend_annex_b(head, *hevc.pps);
  }
  if (!head.empty()) {
    bytes.insert(bytes.begin(), head.begin(), head.end());
  }
  if (auto checked = native_encoder::check_segment_starts_with_idr(codec, bytes); !checked) {
    return std::unexpected(NvencEncoderError::UndecodableSegmentStart{segment_codec_word(codec),
                                                                      std::move(checked.error())});
  }
  // The next picture opens a new segment, which must be decodable without this one, so it cannot
  // wait for the regular group boundary.
  session.force_idr_ = true;
  return NvencSegment{native_encoder::nvenc_segment_codec_info(codec),
                      std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))};
}

// Takes ownership, so the session is destroyed on return, on errors too. A file segment comes back
// with null bytes, a memory segment with what was gathered since the last cut.
std::expected<NvencSegment, NvencEncoderError> NvencSession::finish(
    std::unique_ptr<NvencSession> session) {
  // Pictures in flight are written before the end-of-stream call and before the file is closed.
  if (auto flushed = session->flush(); !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  if (session->frame_count_ > 0) {
    NvencPicParams eos{};
    eos.version = kNvencPicParamsVersion;
    eos.encode_pic_flags = kNvencPicFlagEos;
    const NvencFunctionList& f = session->encoder_->functions();
    if (NvencStatus status = f.encode_picture(session->encoder_->handle(), &eos); status != 0) {
      return api_error(status);
    }
  }
  NvencSegment segment{
      native_encoder::nvenc_segment_codec_info(effective_codec(session->settings_.codec)), nullptr};
  if (session->file_ >= 0) {
    // The member is set to -1 before the result is looked at, so the destructor does not close the
    // descriptor again. EINTR is not treated as a failure, since Linux has released the descriptor
    // by then.
    int closed = ::close(std::exchange(session->file_, -1));
    if (closed != 0 && errno != EINTR) {
      return io_error(errno);
    }
  } else {
    segment.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(session->buffer_));
  }
  return segment;
}

// Frees resources in order of dependence: pictures are unmapped before their textures are
// unregistered, and the output buffers go before the encoder that owns them. Failures do not stop
// the sequence. Containers are cleared along the way, so nothing is freed twice.
void NvencSession::release() {
  if (encoder_) {
    const NvencFunctionList& f = encoder_->functions();
    // Pictures still in flight are dropped: the session is being discarded.
    for (const auto& picture : in_flight_) {
      NvencLockBitstream lock{};
      lock.version = kNvencLockBitstreamVersion;
      lock.output_bitstream = picture.bitstream;
      // do_not_wait stays 0, so this waits for the picture to finish before its input is unmapped;
      // the bytes are not read.
      if (f.lock_bitstream(encoder_->handle(), &lock) == 0) {
        (void)f.unlock_bitstream(encoder_->handle(), picture.bitstream);
      }
      (void)f.unmap_input_resource(encoder_->handle(), picture.mapped);
    }
    in_flight_.clear();
    for (const auto& input : registered_) {
      (void)f.unregister_resource(encoder_->handle(), input.handle);
    }
    registered_.clear();
    for (void* bitstream : bitstreams_) {
      if (NvencStatus status = f.destroy_bitstream_buffer(encoder_->handle(), bitstream);
          status != 0) {
        TORVEX_WARN(kTarget, "NVENC bitstream buffer destroy failed",
                    log::display("status", ::torvex::nvenc::status_name(status)));
      }
      std::fputs("Dropping bitstream buffer\n", stdout);
      std::fflush(stdout);
    }
    bitstreams_.clear();
  }
  registered_.clear();
  // The encoder goes last; its destructor prints its own line.
  encoder_.reset();
  if (file_ >= 0) {
    ::close(std::exchange(file_, -1));
  }
}

NvencSession::~NvencSession() { release(); }

}  // namespace torvex::adapters::recording::nvenc
