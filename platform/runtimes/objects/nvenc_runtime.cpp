// The stand-in of the NVENC runtime library. Its behaviour is scripted by
// the text file "nvEncodeAPI64.sim" beside the library (read on every call,
// so tests can change it while the library stays loaded); see
// platform/runtimes/sim.h for the keys. Built a second time without the
// version entry, as a runtime that lacks it.
//
// Pictures are really encoded, with libx264 or libx265 from the registered
// BGRA textures of the simulated Direct3D device, the way the hardware
// works: nvEncEncodePicture takes the picture's pixels (converted to NV12,
// as the GPU reads the surface) and queues it for the encoder's own thread;
// nvEncLockBitstream waits for that picture's bytes (or, asked not to wait,
// answers LockBusy while they are not ready). A client may keep several
// pictures in flight, each with a bitstream buffer of its own; pictures
// come out in submission order. End of stream waits for every queued
// picture. Misuse (a wrong structure version, a foreign texture, an
// unregistered or unmapped resource, a buffer reused while in flight)
// fails with the status a driver gives.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/nv12_convert.h"
#include "platform/runtimes/nvenc_abi.h"

#define TORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace d3d11 = torvex::platform::d3d11;

constexpr std::uint32_t kEncoderMagic = 0x4E56454E;  // "NVEN"
// What P3 stands for here: x264's fastest preset on threads of its own, so
// the stand-in costs its caller about what the hardware does.
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";

// Shared by every encoder in the library and changed from client threads, hence atomic. The live
// counts are lowered by the explicit release calls and, for what a client left behind, by
// ~Encoder.
std::atomic<std::int64_t> g_live_encoders{0};
std::atomic<std::int64_t> g_sessions_opened{0};
std::atomic<std::int64_t> g_registrations_made{0};
std::atomic<std::int64_t> g_registrations_live{0};
std::atomic<std::int64_t> g_bitstreams_live{0};
std::atomic<std::int64_t> g_end_of_stream{0};

// The defaults describe a runtime that succeeds. P3 is listed second, so a client that takes the
// first preset gets a different one. A new copy is built for a call that consults the script, so
// nothing here carries over between calls.
struct Script {
  std::vector<NvencGuid> codecs{kNvencCodecH264Guid, kNvencCodecHevcGuid};
  std::vector<NvencGuid> presets{kNvencSimOtherPresetGuid, kNvencPresetP3Guid};
  NvencStatus create_instance = kNvencSuccess;
  NvencStatus open_session = kNvencSuccess;
  bool open_without_encoder = false;
  NvencStatus guid_count = kNvencSuccess;
  NvencStatus guids = kNvencSuccess;
  NvencStatus preset_count = kNvencSuccess;
  NvencStatus preset_guids = kNvencSuccess;
  NvencStatus preset_config = kNvencSuccess;
  NvencStatus initialize = kNvencSuccess;
  NvencStatus create_bitstream = kNvencSuccess;
  NvencStatus register_resource = kNvencSuccess;
  NvencStatus map = kNvencSuccess;
  NvencStatus encode = kNvencSuccess;
  // Counts from 0 over the encoder's submissions; -1 makes a set encode status hit each picture.
  // It has no effect while encode is kNvencSuccess.
  std::int64_t encode_at = -1;
  std::string encode_error = "simulated encode failure";
  NvencStatus lock = kNvencSuccess;
  NvencStatus destroy = kNvencSuccess;
  std::int32_t encode_delay_ms = 0;
  // 13 << 4 = 208: the major version sits above four bits of minor version, here 0.
  std::uint32_t max_version = (kNvencApiVersion << 4);
};

// Asks the loader which file holds this very function, so the script is found beside the library
// wherever it was loaded from: "/opt/rt/libx.so" gives "/opt/rt/nvEncodeAPI64.sim", and a bare
// file name gives "./nvEncodeAPI64.sim". When the lookup fails the path is empty, the stream does
// not open and the defaults stand.
std::string script_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&script_path), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
         "/nvEncodeAPI64.sim";
}

// Keeps empty pieces: "h264,hevc" gives two entries, "h264," gives "h264" and an empty one, and an
// empty list gives one empty entry. The <= lets the last round run when start equals the size
// after a trailing comma.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Unknown names, empty pieces included, are dropped without an error, and order and repeats are
// kept. So "codecs=" scripts a runtime that offers no codec at all.
std::vector<NvencGuid> parse_codecs(const std::string& list) {
  std::vector<NvencGuid> out;
  for (const auto& name : split(list)) {
    if (name == "h264") out.push_back(kNvencCodecH264Guid);
    if (name == "hevc") out.push_back(kNvencCodecHevcGuid);
    if (name == "av1") out.push_back(kNvencCodecAv1Guid);
  }
  return out;
}

std::vector<NvencGuid> parse_presets(const std::string& list) {
  std::vector<NvencGuid> out;
  for (const auto& name : split(list)) {
    if (name == "p3") out.push_back(kNvencPresetP3Guid);
    if (name == "other") out.push_back(kNvencSimOtherPresetGuid);
  }
  return out;
}

// Reads "key=value" lines, splitting at the first '=', so a value may contain further ones.
// Nothing is trimmed, unknown keys and lines without '=' are skipped, and a repeated key takes its
// last value (open_session apart, which has two fields). A missing file leaves the defaults.
Script load_script() {
  Script script;
  std::ifstream in(script_path());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // Parses decimal; text that is not a number becomes 0, which is kNvencSuccess. Also used for
    // plain integers such as encode_delay_ms and max_version.
    auto status = [&] { return static_cast<NvencStatus>(std::strtol(value.c_str(), nullptr, 10)); };
    if (key == "codecs") script.codecs = parse_codecs(value);
    if (key == "presets") script.presets = parse_presets(value);
    if (key == "create_instance") script.create_instance = status();
    if (key == "open_session") {
      if (value == "no_encoder") {
        script.open_without_encoder = true;
      } else {
        script.open_session = status();
      }
    }
    if (key == "guid_count") script.guid_count = status();
    if (key == "guids") script.guids = status();
    if (key == "preset_count") script.preset_count = status();
    if (key == "preset_guids") script.preset_guids = status();
    if (key == "preset_config") script.preset_config = status();
    if (key == "initialize") script.initialize = status();
    if (key == "create_bitstream") script.create_bitstream = status();
    if (key == "register") script.register_resource = status();
    if (key == "map") script.map = status();
    if (key == "encode") script.encode = status();
    if (key == "encode_at") script.encode_at = std::strtoll(value.c_str(), nullptr, 10);
    if (key == "encode_error") script.encode_error = value;
    if (key == "lock") script.lock = status();
    if (key == "destroy") script.destroy = status();
    if (key == "encode_delay_ms") script.encode_delay_ms = status();
    if (key == "max_version") script.max_version = static_cast<std::uint32_t>(status());
  }
  return script;
}

struct Registration {
  // Borrowed, not counted: the client keeps the texture alive for as long as it submits pictures
  // from this registration.
  d3d11::Texture2D* texture = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool mapped = false;
};

// The fields after `locked` are shared with the encoder's thread, under
// the encoder's mutex.
struct Bitstream {
  // Belongs to the encoder's thread while in_flight is set and to the client's calls otherwise.
  // The thread appends without the mutex; clearing in_flight under the mutex is what hands the
  // finished bytes over.
  std::vector<std::uint8_t> bytes;
  std::uint32_t picture_type = kNvencPictureTypeP;
  std::uint64_t time_stamp = 0;
  std::uint32_t frame_idx = 0;
  bool locked = false;
  // Queued and not yet encoded.
  bool in_flight = false;
  NvencStatus status = kNvencSuccess;
  std::string error;
};

// Owns the FFmpeg objects of one session. Some of them may still be null when open_codec gives up
// half-way; FFmpeg's free functions accept that, so the destructor needs no checks.
struct Codec {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  // NV12 pictures not in the queue, for the next submissions.
  std::vector<AVFrame*> spare;
  // A template without pixel memory: format, size and colour tags that take_picture copies into a
  // new frame.
  AVFrame* blank = nullptr;

  ~Codec() {
    avcodec_free_context(&ctx);
    for (AVFrame* frame : spare) av_frame_free(&frame);
    av_frame_free(&blank);
    av_packet_free(&packet);
    sws_freeContext(sws);
  }
};

// Entry of the queue. The frame is lent to the encoder's thread, which puts it back into
// Codec::spare when done; out may be null only for an end of stream without a buffer.
struct Job {
  AVFrame* frame = nullptr;  // null: end of stream
  Bitstream* out = nullptr;
  std::chrono::milliseconds delay{0};
};

// One session. The mutex guards jobs, stopping, Codec::spare and the in_flight, status and error
// of the bitstreams; the maps, pictures and last_error are touched by the client's calls and not
// by the worker. The codec and the worker exist only after initialize_encoder succeeded.
struct Encoder {
  std::uint32_t magic = kEncoderMagic;
  d3d11::Device* device = nullptr;
  std::vector<NvencGuid> codecs;
  std::unique_ptr<Codec> codec;
  bool hevc = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t pictures = 0;
  // Handles are the addresses of these records.
  std::map<void*, std::unique_ptr<Registration>> registrations;
  std::map<void*, std::unique_ptr<Bitstream>> bitstreams;
  std::string last_error;

  // The encoder's thread and its queue, in submission order.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread worker;

  // The worker must be joined before the members go, as it uses the codec, the queue and the
  // bitstreams. What the client did not release is taken off the live counts here.
  ~Encoder() {
    stop_worker();
    g_registrations_live.fetch_sub(static_cast<std::int64_t>(registrations.size()));
    g_bitstreams_live.fetch_sub(static_cast<std::int64_t>(bitstreams.size()));
  }

  // Lets the queue drain rather than dropping it, since run() returns only once jobs is empty.
  // Does nothing when the worker never started or is already joined, so destroy_encoder and the
  // destructor may both call it.
  void stop_worker() {
    if (!worker.joinable()) return;
    {
      // Set under the mutex so the worker cannot check its wait condition, miss the change and
      // then sleep through the notify.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    worker.join();
  }

  // Waits until nothing is queued (end of stream, teardown).
  void wait_idle() {
    // A job leaves the queue only after it is encoded, so an empty queue also means that nothing
    // is being worked on. Before initialize_encoder the queue is empty and this returns at once.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return jobs.empty(); });
  }

  bool idle_for(const Bitstream* out) {
    std::lock_guard lock(mutex);
    return !out->in_flight;
  }

  void run();
};

// Turns a client's handle back into an encoder; null or a record without the magic number gives
// nullptr, which the calls that return a status answer with kNvencErrInvalidEncoderDevice.
Encoder* as_encoder(void* handle) {
  auto* encoder = static_cast<Encoder*>(handle);
  return encoder != nullptr && encoder->magic == kEncoderMagic ? encoder : nullptr;
}

bool listed(const std::vector<NvencGuid>& list, const NvencGuid& guid) {
  return std::find(list.begin(), list.end(), guid) != list.end();
}

// Records the text for get_last_error_string. Plain returns elsewhere leave the earlier text in
// place, so only failures that go through here, or a failed picture in lock_bitstream, change it.
NvencStatus fail(Encoder* encoder, NvencStatus status, std::string text) {
  encoder->last_error = std::move(text);
  return status;
}

// Arguments are checked before the script, so misuse gets its own status whatever is scripted. The
// output is set to null early, so a later failure leaves the client without a stale handle;
// no_encoder returns success with that null still in place.
NvencStatus open_encode_session_ex(NvencOpenSessionParams* params, void** encoder) {
  if (params == nullptr || encoder == nullptr) return kNvencErrInvalidPtr;
  *encoder = nullptr;
  if (params->version != kNvencOpenSessionParamsVersion) return kNvencErrInvalidVersion;
  if (params->api_version != kNvencApiVersion) return kNvencErrInvalidVersion;
  if (params->device_type != kNvencDeviceTypeDirectX) return kNvencErrUnsupportedDevice;
  if (params->device == nullptr) return kNvencErrInvalidDevice;
  Script script = load_script();
  if (script.open_session != kNvencSuccess) return script.open_session;
  if (script.open_without_encoder) return kNvencSuccess;
  auto* created = new Encoder;
  created->device = static_cast<d3d11::Device*>(params->device);
  // Copied once, so editing codecs in the script affects sessions opened later; presets, in
  // contrast, are read again on each query and on initialize.
  created->codecs = script.codecs;
  g_live_encoders.fetch_add(1);
  g_sessions_opened.fetch_add(1);
  *encoder = created;
  return kNvencSuccess;
}

NvencStatus get_encode_guid_count(void* handle, std::uint32_t* count) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (count == nullptr) return kNvencErrInvalidPtr;
  Script script = load_script();
  if (script.guid_count != kNvencSuccess) return script.guid_count;
  *count = static_cast<std::uint32_t>(encoder->codecs.size());
  return kNvencSuccess;
}

NvencStatus get_encode_guids(void* handle, NvencGuid* guids, std::uint32_t array_size,
                             std::uint32_t* count) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (guids == nullptr || count == nullptr) return kNvencErrInvalidPtr;
  Script script = load_script();
  if (script.guids != kNvencSuccess) return script.guids;
  // Too small an array is refused whole, with neither guids nor count written: with two codecs,
  // array_size 1 gives kNvencErrInvalidParam and not one entry.
  if (array_size < encoder->codecs.size()) return kNvencErrInvalidParam;
  for (std::size_t i = 0; i < encoder->codecs.size(); ++i) guids[i] = encoder->codecs[i];
  *count = static_cast<std::uint32_t>(encoder->codecs.size());
  return kNvencSuccess;
}

NvencStatus get_encode_preset_count(void* handle, NvencGuid codec, std::uint32_t* count) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (count == nullptr) return kNvencErrInvalidPtr;
  if (!listed(encoder->codecs, codec)) return kNvencErrInvalidParam;
  Script script = load_script();
  if (script.preset_count != kNvencSuccess) return script.preset_count;
  *count = static_cast<std::uint32_t>(script.presets.size());
  return kNvencSuccess;
}

NvencStatus get_encode_preset_guids(void* handle, NvencGuid codec, NvencGuid* presets,
                                    std::uint32_t array_size, std::uint32_t* count) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (presets == nullptr || count == nullptr) return kNvencErrInvalidPtr;
  if (!listed(encoder->codecs, codec)) return kNvencErrInvalidParam;
  Script script = load_script();
  if (script.preset_guids != kNvencSuccess) return script.preset_guids;
  // Count and list each read the script, so an edit in between can make the client's array too
  // small; this refuses the call before the copy would run past its end.
  if (array_size < script.presets.size()) return kNvencErrInvalidParam;
  std::copy(script.presets.begin(), script.presets.end(), presets);
  *count = static_cast<std::uint32_t>(script.presets.size());
  return kNvencSuccess;
}

NvencVui unspecified_vui() { return NvencVui{0, 5, 0, 0, 2, 2, 2}; }

// Fills the configuration a client starts from: endless GOP, no B pictures, no bit rate set. Both
// version fields are input and are left as they are, so preset_cfg can go on to
// initialize_encoder.
NvencStatus get_encode_preset_config_ex(void* handle, NvencGuid codec, NvencGuid preset,
                                        std::uint32_t tuning, NvencPresetConfig* config) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (config == nullptr) return kNvencErrInvalidPtr;
  if (config->version != kNvencPresetConfigVersion ||
      config->preset_cfg.version != kNvencConfigVersion) {
    return kNvencErrInvalidVersion;
  }
  Script script = load_script();
  if (!listed(encoder->codecs, codec) || !listed(script.presets, preset) || tuning == 0) {
    return kNvencErrInvalidParam;
  }
  if (script.preset_config != kNvencSuccess) return script.preset_config;
  NvencConfig& cfg = config->preset_cfg;
  cfg.profile_guid = NvencGuid{};
  cfg.gop_length = kNvencInfiniteGop;
  cfg.frame_interval_p = 1;
  cfg.rc_params = NvencRateControlParams{0, 0, 0, 0, 0};
  // The members differ in size: AV1 writes 8 of the union's 44 bytes, so without this the rest
  // would keep what the client had there.
  std::memset(&cfg.encode_codec_config, 0, sizeof cfg.encode_codec_config);
  if (codec == kNvencCodecHevcGuid) {
    cfg.encode_codec_config.hevc =
        NvencCodecConfigHevc{0, 0, kNvencInfiniteGop, 1, unspecified_vui()};
  } else if (codec == kNvencCodecAv1Guid) {
    cfg.encode_codec_config.av1 = NvencCodecConfigAv1{0, kNvencInfiniteGop};
  } else {
    cfg.encode_codec_config.h264 = NvencCodecConfigH264{0, kNvencInfiniteGop, 1, unspecified_vui()};
  }
  return kNvencSuccess;
}

void quiet_ffmpeg_logs() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Builds an FFmpeg encoder out of the client's configuration, or returns nullptr when the codec is
// missing, refuses the options or the converter cannot be made; the unique_ptr then frees what was
// built so far. Runs on the client's thread before the worker exists.
std::unique_ptr<Codec> open_codec(const NvencInitializeParams& params, bool hevc) {
  quiet_ffmpeg_logs();
  const NvencConfig& cfg = *params.encode_config;
  // Reading the union this way needs H.264 or HEVC; initialize_encoder has turned AV1 away by now.
  const NvencVui& vui = hevc ? cfg.encode_codec_config.hevc.vui : cfg.encode_codec_config.h264.vui;
  const AVCodec* found = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (found == nullptr) return nullptr;
  auto codec = std::make_unique<Codec>();
  AVCodecContext* ctx = avcodec_alloc_context3(found);
  codec->ctx = ctx;
  ctx->width = static_cast<int>(params.encode_width);
  ctx->height = static_cast<int>(params.encode_height);
  // libx265 takes no NV12.
  ctx->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
  // Threads of its own, each picture out before the next goes in.
  ctx->thread_count = 0;
  // A zero in either part becomes 1, so the inverse below stays a valid fraction: 60/1 gives a
  // time base of 1/60, and 0/0 counts as 1/1.
  ctx->framerate = AVRational{static_cast<int>(std::max<std::uint32_t>(params.frame_rate_num, 1)),
                              static_cast<int>(std::max<std::uint32_t>(params.frame_rate_den, 1))};
  ctx->time_base = av_inv_q(ctx->framerate);
  // Endless and 0 both end up as INT32_MAX, the largest distance FFmpeg's int can hold; 120 stays
  // 120.
  std::uint32_t gop = cfg.gop_length == kNvencInfiniteGop ? 0 : cfg.gop_length;
  ctx->gop_size = gop == 0 ? INT32_MAX : static_cast<int>(std::min<std::uint32_t>(gop, INT32_MAX));
  // An interval of 1 gives 0 B pictures and 3 gives 2; the max keeps an interval of 0 from giving
  // -1.
  ctx->max_b_frames = std::max(0, cfg.frame_interval_p - 1);
  if (cfg.rc_params.average_bit_rate > 0) {
    ctx->bit_rate = cfg.rc_params.average_bit_rate;
    if (cfg.rc_params.max_bit_rate > 0) {
      ctx->rc_max_rate = cfg.rc_params.max_bit_rate;
      // The buffer holds at least one second at the peak rate: with a maximum of 8,000,000, a
      // buffer of 4,000,000 is raised to 8,000,000. Clamped because FFmpeg keeps the size in an
      // int.
      ctx->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(
          std::max(cfg.rc_params.vbv_buffer_size, cfg.rc_params.max_bit_rate), INT32_MAX));
    }
  }
  if (vui.video_signal_type_present != 0) {
    ctx->color_range = vui.video_full_range != 0 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  }
  if (vui.colour_description_present != 0) {
    // The VUI codes are the same numbers FFmpeg uses.
    ctx->color_primaries = static_cast<AVColorPrimaries>(vui.colour_primaries);
    ctx->color_trc = static_cast<AVColorTransferCharacteristic>(vui.transfer_characteristics);
    ctx->colorspace = static_cast<AVColorSpace>(vui.colour_matrix);
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", hevc ? kX265Preset : kX264Preset, 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  if (hevc) {
    // frame-threads=1 keeps x265 from holding pictures back to encode several in parallel;
    // repeat-headers puts the parameter sets before each key picture, so decoding can start there.
    av_dict_set(&options, "x265-params",
                "log-level=error:scenecut=0:open-gop=0:repeat-headers=1:rc-lookahead=0:"
                "frame-threads=1",
                0);
  } else {
    // No key pictures of its own: the client places every IDR.
    av_dict_set(&options, "x264-params", "scenecut=0:rc-lookahead=0:sync-lookahead=0", 0);
  }
  int opened = avcodec_open2(ctx, found, &options);
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  codec->blank = av_frame_alloc();
  codec->blank->format = ctx->pix_fmt;
  codec->blank->width = ctx->width;
  codec->blank->height = ctx->height;
  codec->blank->color_range = ctx->color_range;
  codec->blank->color_primaries = ctx->color_primaries;
  codec->blank->color_trc = ctx->color_trc;
  codec->blank->colorspace = ctx->colorspace;
  codec->packet = av_packet_alloc();
  // H.264 in limited or unspecified range goes without a converter: read_surface takes a null sws
  // as the sign to use bgra_to_nv12. HEVC needs planar output and so gets a converter in either
  // range.
  if (!hevc && ctx->color_range != AVCOL_RANGE_JPEG) return codec;
  // Full range and planar input are rare here; libswscale converts them.
  codec->sws = sws_getContext(ctx->width, ctx->height, AV_PIX_FMT_BGRA, ctx->width, ctx->height,
                              ctx->pix_fmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (codec->sws == nullptr) return nullptr;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  bool full = ctx->color_range == AVCOL_RANGE_JPEG;
  // The source is full-range RGB, the output full or limited by the flag; 0 and 1 << 16 (1.0 in
  // 16.16 fixed point) leave brightness, contrast and saturation unchanged.
  sws_setColorspaceDetails(codec->sws, bt709, 1, bt709, full ? 1 : 0, 0, 1 << 16, 1 << 16);
  return codec;
}

// Gives the session its codec and starts its worker, once: a second call gets
// kNvencErrInvalidCall. A refused configuration leaves codec null, so the client may try again
// with another. Until success, create_bitstream_buffer and encode_picture answer
// kNvencErrNotInitialized.
NvencStatus initialize_encoder(void* handle, NvencInitializeParams* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr || params->encode_config == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencInitializeParamsVersion ||
      params->encode_config->version != kNvencConfigVersion) {
    return kNvencErrInvalidVersion;
  }
  if (encoder->codec) return kNvencErrInvalidCall;
  Script script = load_script();
  if (!listed(encoder->codecs, params->encode_guid) ||
      !listed(script.presets, params->preset_guid)) {
    return kNvencErrInvalidParam;
  }
  if (script.initialize != kNvencSuccess) return script.initialize;
  // Listed so capability probes see it, but the stand-in encodes no AV1.
  if (params->encode_guid == kNvencCodecAv1Guid) return kNvencErrUnsupportedParam;
  if (params->enable_encode_async != 0 || params->buffer_format != kNvencBufferFormatArgb) {
    return kNvencErrUnsupportedParam;
  }
  if (params->encode_width == 0 || params->encode_height == 0 ||
      params->max_encode_width < params->encode_width ||
      params->max_encode_height < params->encode_height) {
    return kNvencErrInvalidParam;
  }
  bool hevc = params->encode_guid == kNvencCodecHevcGuid;
  auto codec = open_codec(*params, hevc);
  if (!codec) return fail(encoder, kNvencErrInvalidParam, "encoder rejected the configuration");
  encoder->codec = std::move(codec);
  encoder->hevc = hevc;
  encoder->width = params->encode_width;
  encoder->height = params->encode_height;
  // Started last because run() reads the codec at once. The raw pointer stays good since
  // stop_worker joins the thread before the encoder is freed.
  encoder->worker = std::thread([encoder] { encoder->run(); });
  return kNvencSuccess;
}

NvencStatus create_bitstream_buffer(void* handle, NvencCreateBitstreamBuffer* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencCreateBitstreamBufferVersion) return kNvencErrInvalidVersion;
  if (!encoder->codec) return kNvencErrNotInitialized;
  Script script = load_script();
  if (script.create_bitstream != kNvencSuccess) return script.create_bitstream;
  auto buffer = std::make_unique<Bitstream>();
  params->bitstream_buffer = buffer.get();
  // std::move only casts, so get() for the key still sees the buffer; ownership passes inside
  // emplace. The record stays at one heap address, which serves as the client's handle.
  encoder->bitstreams.emplace(buffer.get(), std::move(buffer));
  g_bitstreams_live.fetch_add(1);
  return kNvencSuccess;
}

NvencStatus destroy_bitstream_buffer(void* handle, void* bitstream) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  // A buffer still queued is written by the encoder's thread.
  encoder->wait_idle();
  if (encoder->bitstreams.erase(bitstream) == 0) return kNvencErrInvalidParam;
  g_bitstreams_live.fetch_sub(1);
  return kNvencSuccess;
}

// Each successful call makes a new record, so one texture registered twice has two handles that
// are mapped and released separately.
NvencStatus register_resource(void* handle, NvencRegisterResource* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr || params->resource_to_register == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencRegisterResourceVersion) return kNvencErrInvalidVersion;
  if (params->resource_type != kNvencResourceTypeDirectX || params->sub_resource_index != 0) {
    return kNvencErrInvalidParam;
  }
  auto* texture = static_cast<d3d11::Texture2D*>(params->resource_to_register);
  const auto& desc = texture->desc();
  // Only textures of the device the session was opened on can be read.
  if (texture->device().get() != encoder->device) return kNvencErrResourceRegisterFailed;
  if (desc.format != d3d11::kFormatB8G8R8A8Unorm || desc.width != params->width ||
      desc.height != params->height) {
    return kNvencErrInvalidParam;
  }
  Script script = load_script();
  if (script.register_resource != kNvencSuccess) return script.register_resource;
  auto registration = std::make_unique<Registration>();
  registration->texture = texture;
  registration->width = params->width;
  registration->height = params->height;
  params->registered_resource = registration.get();
  encoder->registrations.emplace(registration.get(), std::move(registration));
  g_registrations_made.fetch_add(1);
  g_registrations_live.fetch_add(1);
  return kNvencSuccess;
}

NvencStatus unregister_resource(void* handle, void* registered) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  auto found = encoder->registrations.find(registered);
  if (found == encoder->registrations.end()) return kNvencErrResourceNotRegistered;
  if (found->second->mapped) return kNvencErrInvalidCall;
  encoder->registrations.erase(found);
  g_registrations_live.fetch_sub(1);
  return kNvencSuccess;
}

Registration* registration_of(Encoder* encoder, void* registered) {
  auto found = encoder->registrations.find(registered);
  return found == encoder->registrations.end() ? nullptr : found->second.get();
}

NvencStatus map_input_resource(void* handle, NvencMapInputResource* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencMapInputResourceVersion) return kNvencErrInvalidVersion;
  Registration* registration = registration_of(encoder, params->registered_resource);
  if (registration == nullptr) return kNvencErrResourceNotRegistered;
  if (registration->mapped) return kNvencErrInvalidCall;
  Script script = load_script();
  if (script.map != kNvencSuccess) return script.map;
  registration->mapped = true;
  // The mapped handle is the registration itself.
  params->mapped_resource = registration;
  params->mapped_buffer_format = kNvencBufferFormatArgb;
  return kNvencSuccess;
}

// Needs no wait for queued pictures: encode_picture has copied the pixels before it returns, so
// the client may reuse the surface as soon as that call is back.
NvencStatus unmap_input_resource(void* handle, void* mapped) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  Registration* registration = registration_of(encoder, mapped);
  if (registration == nullptr) return kNvencErrResourceNotRegistered;
  if (!registration->mapped) return kNvencErrResourceNotMapped;
  registration->mapped = false;
  return kNvencSuccess;
}

Bitstream* bitstream_of(Encoder* encoder, void* bitstream) {
  auto found = encoder->bitstreams.find(bitstream);
  return found == encoder->bitstreams.end() ? nullptr : found->second.get();
}

// Takes every packet the codec has ready into the buffer.
void collect_packets(Codec& codec, Bitstream* out) {
  // Runs until FFmpeg wants more input or reports the end, and appends, as an end of stream may
  // flush more than one packet into one buffer. With no buffer the packets are still taken out and
  // dropped.
  while (avcodec_receive_packet(codec.ctx, codec.packet) == 0) {
    if (out != nullptr) {
      out->bytes.insert(out->bytes.end(), codec.packet->data,
                        codec.packet->data + codec.packet->size);
      // picture_type was set to P at submission; the packet tells what the encoder really made,
      // for instance a key picture at the start of the stream that the client did not ask for.
      if ((codec.packet->flags & AV_PKT_FLAG_KEY) != 0) {
        out->picture_type = kNvencPictureTypeIdr;
      }
    }
    av_packet_unref(codec.packet);
  }
}

// The encoder's thread: one queued picture at a time, in order. Bytes go
// into the picture's own buffer; nothing else the client sees is touched.
void Encoder::run() {
  Codec& c = *codec;
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return stopping || !jobs.empty(); });
    if (jobs.empty()) return;
    // Copied and left at the front until done, so wait_idle keeps waiting for the job in progress.
    Job job = jobs.front();
    // The mutex is free during the delay and the encode, so the client can queue more pictures and
    // poll with do_not_wait meanwhile.
    lock.unlock();
    if (job.delay.count() > 0) std::this_thread::sleep_for(job.delay);
    NvencStatus status = kNvencSuccess;
    std::string error;
    if (job.frame == nullptr) {
      // A null frame puts FFmpeg into draining. It takes no pictures after that, so a later
      // submission ends in the refusal below and shows up as kNvencErrGeneric at lock.
      avcodec_send_frame(c.ctx, nullptr);
      collect_packets(c, job.out);
    } else if (avcodec_send_frame(c.ctx, job.frame) < 0) {
      status = kNvencErrGeneric;
      error = "the encoder refused the picture";
    } else {
      collect_packets(c, job.out);
      if (job.out->bytes.empty()) {
        // Zero latency is the contract: a picture must come out at once.
        status = kNvencErrNeedMoreInput;
        error = "the encoder held a picture back";
      }
    }
    // Result, spare frame and queue change under one lock, so whoever wakes sees in_flight cleared
    // and the job gone together. notify_all is needed as wait_idle, lock_bitstream and run() wait
    // on the same condition.
    lock.lock();
    if (job.frame != nullptr) c.spare.push_back(job.frame);
    if (job.out != nullptr) {
      job.out->status = status;
      job.out->error = std::move(error);
      job.out->in_flight = false;
    }
    jobs.pop_front();
    changed.notify_all();
  }
}

// An NV12 picture for the next submission: a spare one or a new one.
AVFrame* take_picture(Encoder* encoder) {
  {
    // The worker returns frames to this list, hence the mutex. A new frame is made only when none
    // is spare, so the pool grows to the largest number in use at once.
    std::lock_guard lock(encoder->mutex);
    if (!encoder->codec->spare.empty()) {
      AVFrame* frame = encoder->codec->spare.back();
      encoder->codec->spare.pop_back();
      return frame;
    }
  }
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return nullptr;
  const AVFrame* blank = encoder->codec->blank;
  frame->format = blank->format;
  frame->width = blank->width;
  frame->height = blank->height;
  frame->color_range = blank->color_range;
  frame->color_primaries = blank->color_primaries;
  frame->color_trc = blank->color_trc;
  frame->colorspace = blank->colorspace;
  if (av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  return frame;
}

// What the GPU reads of the surface at submission.
void read_surface(Encoder* encoder, const d3d11::Texture2D& texture, AVFrame* frame) {
  const std::uint8_t* source = texture.storage().data();
  Codec& codec = *encoder->codec;
  if (codec.sws != nullptr) {
    const int source_pitch = static_cast<int>(texture.pitch());
    sws_scale(codec.sws, &source, &source_pitch, 0, codec.ctx->height, frame->data,
              frame->linesize);
    return;
  }
  const int width = static_cast<int>(encoder->width);
  const int height = static_cast<int>(encoder->height);
  d3d11::bgra_to_nv12(
      d3d11::BgraImage{source, texture.pitch(), width, height},
      d3d11::Nv12Image{frame->data[0], frame->data[1], static_cast<std::size_t>(frame->linesize[0]),
                       width, height});
}

// Takes one of two paths. End of stream queues a job without a frame and waits; a picture is
// checked, copied into a frame and queued, and the call returns without its bytes. Errors found
// here come back from this call, errors of the encode itself from lock_bitstream.
NvencStatus encode_picture(void* handle, NvencPicParams* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencPicParamsVersion) return kNvencErrInvalidVersion;
  if (!encoder->codec) return kNvencErrNotInitialized;
  if ((params->encode_pic_flags & kNvencPicFlagEos) != 0) {
    g_end_of_stream.fetch_add(1);
    // The buffer is optional here: an unknown or null handle gives null, and flushed packets are
    // then dropped. With a buffer they go into it and can be locked afterwards.
    Bitstream* out = bitstream_of(encoder, params->output_bitstream);
    if (out != nullptr && (out->locked || !encoder->idle_for(out))) return kNvencErrLockBusy;
    if (out != nullptr) out->bytes.clear();
    {
      std::lock_guard lock(encoder->mutex);
      if (out != nullptr) out->in_flight = true;
      encoder->jobs.push_back(Job{nullptr, out});
    }
    encoder->changed.notify_all();
    // Every picture submitted before the end is out when this returns.
    encoder->wait_idle();
    return kNvencSuccess;
  }
  Bitstream* out = bitstream_of(encoder, params->output_bitstream);
  if (out == nullptr) return kNvencErrInvalidParam;
  if (out->locked) return kNvencErrLockBusy;
  // Its picture is still being encoded: the client must lock it first.
  if (!encoder->idle_for(out)) return kNvencErrEncoderBusy;
  Registration* input = registration_of(encoder, params->input_buffer);
  if (input == nullptr) return kNvencErrResourceNotRegistered;
  if (!input->mapped) return kNvencErrResourceNotMapped;
  // The encoder has one fixed size and no scaling, so picture, registration and session must
  // agree; a source of another size needs a new session.
  if (params->input_width != encoder->width || params->input_height != encoder->height ||
      input->width != encoder->width || input->height != encoder->height ||
      params->buffer_format != kNvencBufferFormatArgb ||
      params->picture_struct != kNvencPictureStructFrame) {
    return kNvencErrInvalidParam;
  }
  // Numbered after the checks, so refused misuse does not use up a number but a scripted failure
  // does: with encode=20 and encode_at=2 the third picture fails and the fourth, number 3, goes
  // through.
  std::int64_t picture = encoder->pictures++;
  Script script = load_script();
  if (script.encode != kNvencSuccess && (script.encode_at < 0 || script.encode_at == picture)) {
    return fail(encoder, script.encode, script.encode_error);
  }
  AVFrame* frame = take_picture(encoder);
  if (frame == nullptr) return fail(encoder, kNvencErrOutOfMemory, "no frame buffer");
  read_surface(encoder, *input->texture, frame);
  bool idr = (params->encode_pic_flags & kNvencPicFlagForceIdr) != 0 ||
             params->picture_type == kNvencPictureTypeIdr;
  // NONE leaves the choice to the encoder, which under an endless GOP makes a P picture except at
  // the start.
  frame->pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame->pts = static_cast<std::int64_t>(params->input_time_stamp);
  // The buffer is idle and unlocked at this point, so these fields can be written without the
  // mutex; they must be set before the job is queued, as the worker may start on it at once.
  out->bytes.clear();
  out->picture_type = kNvencPictureTypeP;
  out->time_stamp = params->input_time_stamp;
  out->frame_idx = params->frame_idx;
  {
    std::lock_guard lock(encoder->mutex);
    out->in_flight = true;
    out->status = kNvencSuccess;
    out->error.clear();
    encoder->jobs.push_back(Job{frame, out, std::chrono::milliseconds(script.encode_delay_ms)});
  }
  encoder->changed.notify_all();
  return kNvencSuccess;
}

// Waits for this one buffer, not for the whole queue. A buffer that was not submitted yet is not
// in flight and locks at once with 0 bytes.
NvencStatus lock_bitstream(void* handle, NvencLockBitstream* params) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  if (params == nullptr) return kNvencErrInvalidPtr;
  if (params->version != kNvencLockBitstreamVersion) return kNvencErrInvalidVersion;
  Bitstream* out = bitstream_of(encoder, params->output_bitstream);
  if (out == nullptr) return kNvencErrInvalidParam;
  if (out->locked) return kNvencErrLockBusy;
  {
    std::unique_lock lock(encoder->mutex);
    if (params->do_not_wait != 0 && out->in_flight) return kNvencErrLockBusy;
    encoder->changed.wait(lock, [&] { return !out->in_flight; });
    if (out->status != kNvencSuccess) {
      encoder->last_error = out->error;
      // The failure is told once: the status goes back to success, and a second lock of the same
      // buffer yields 0 bytes.
      NvencStatus status = std::exchange(out->status, kNvencSuccess);
      out->bytes.clear();
      return status;
    }
  }
  Script script = load_script();
  // A scripted failure comes after the wait and before locked is set, so the bytes stay and the
  // client can lock again without unlocking.
  if (script.lock != kNvencSuccess) return script.lock;
  out->locked = true;
  // The pointer holds until the buffer is unlocked or destroyed, because encode_picture refuses a
  // locked buffer and so nothing appends to it.
  params->bitstream_buffer_ptr = out->bytes.data();
  params->bitstream_size_in_bytes = static_cast<std::uint32_t>(out->bytes.size());
  params->picture_type = out->picture_type;
  params->output_time_stamp = out->time_stamp;
  params->frame_idx = out->frame_idx;
  return kNvencSuccess;
}

NvencStatus unlock_bitstream(void* handle, void* bitstream) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  Bitstream* out = bitstream_of(encoder, bitstream);
  if (out == nullptr) return kNvencErrInvalidParam;
  if (!out->locked) return kNvencErrInvalidCall;
  // Only the flag changes; the bytes stay until the next encode_picture into this buffer, so
  // locking again gives the same picture.
  out->locked = false;
  return kNvencSuccess;
}

// The text belongs to the encoder: the client should copy it before its next call, as a later
// failure may replace it and destroy_encoder frees it.
const char* get_last_error_string(void* handle) {
  Encoder* encoder = as_encoder(handle);
  return encoder == nullptr ? "" : encoder->last_error.c_str();
}

NvencStatus destroy_encoder(void* handle) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  Script script = load_script();
  // A failing destroy still frees the session, as the driver tears it down
  // either way; the status only reports the failure. Queued pictures are
  // encoded and dropped first.
  encoder->stop_worker();
  encoder->magic = 0;
  delete encoder;
  g_live_encoders.fetch_sub(1);
  return script.destroy;
}

}  // namespace

// The client sets version before the call. On a failure the table is left as it was; on success
// its pointers lead into this library, which must stay loaded while they are in use.
TORVEX_EXPORT NvencStatus NvEncodeAPICreateInstance(NvencFunctionList* functions) {
  if (functions == nullptr) return kNvencErrInvalidPtr;
  if (functions->version != kNvencFunctionListVersion) return kNvencErrInvalidVersion;
  Script script = load_script();
  if (script.create_instance != kNvencSuccess) return script.create_instance;
  functions->open_encode_session_ex = open_encode_session_ex;
  functions->get_encode_guid_count = get_encode_guid_count;
  functions->get_encode_guids = get_encode_guids;
  functions->destroy_encoder = destroy_encoder;
  functions->get_encode_preset_count = get_encode_preset_count;
  functions->get_encode_preset_guids = get_encode_preset_guids;
  functions->get_encode_preset_config_ex = get_encode_preset_config_ex;
  functions->initialize_encoder = initialize_encoder;
  functions->create_bitstream_buffer = create_bitstream_buffer;
  functions->destroy_bitstream_buffer = destroy_bitstream_buffer;
  functions->register_resource = register_resource;
  functions->unregister_resource = unregister_resource;
  functions->map_input_resource = map_input_resource;
  functions->unmap_input_resource = unmap_input_resource;
  functions->encode_picture = encode_picture;
  functions->lock_bitstream = lock_bitstream;
  functions->unlock_bitstream = unlock_bitstream;
  functions->get_last_error_string = get_last_error_string;
  return kNvencSuccess;
}

#ifndef TORVEX_NVENC_WITHOUT_VERSION_ENTRY
// The script gives max_version in decimal: the default 208 stands for 13.0, and 192 (12 << 4)
// would stand for 12.0.
TORVEX_EXPORT NvencStatus NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  if (version == nullptr) return kNvencErrInvalidPtr;
  *version = load_script().max_version;
  return kNvencSuccess;
}
#endif

/// Test hook: encoder sessions opened and not destroyed.
TORVEX_EXPORT std::int64_t TorvexSimNvencLiveEncoders() { return g_live_encoders.load(); }

/// Test hook: everything the stand-in counted.
TORVEX_EXPORT void TorvexSimNvencCounters(NvencSimCounters* counters) {
  if (counters == nullptr) return;
  // Each value is read on its own, so with sessions busy on other threads the set need not belong
  // to one moment.
  counters->sessions_opened = g_sessions_opened.load();
  counters->live_encoders = g_live_encoders.load();
  counters->registrations_made = g_registrations_made.load();
  counters->registrations_live = g_registrations_live.load();
  counters->bitstream_buffers_live = g_bitstreams_live.load();
  counters->end_of_stream_pictures = g_end_of_stream.load();
}
