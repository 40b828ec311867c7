#pragma once
// Simulation controls of the Media Foundation stand-in: failure points of the
// factory functions, the encoder transforms MFTEnum2 finds, and the scripts
// that make one transform misbehave.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/guid.h"

namespace torvex::platform::sim::media_foundation {

using platform::win32::Guid;
using platform::win32::Hresult;

enum class Point : std::uint8_t {
  Startup,                // MFStartup
  CreateAttributes,       // MFCreateAttributes
  CreateMediaType,        // MFCreateMediaType
  CreateSinkWriter,       // MFCreateSinkWriterFromURL
  CreateSample,           // MFCreateSample
  CreateMemoryBuffer,     // MFCreateMemoryBuffer
  CreateDeviceManager,    // MFCreateDXGIDeviceManager
  CreateSampleAllocator,  // MFCreateVideoSampleAllocatorEx
  EnumHardware,           // MFTEnum2 with MFT_ENUM_FLAG_HARDWARE
  EnumSoftware,           // MFTEnum2 without it
  CreateSourceReader,     // MFCreateSourceReaderFromURL
  Shutdown,               // MFShutdown (the start still ends)
};

void fail_at(Point point, Hresult code);
void clear(Point point);

/// MFStartup calls so far, failed ones included.
std::uint64_t startup_calls();
/// Starts not yet ended by MFShutdown.
std::int64_t active_starts();

/// A colour attribute of a negotiated type as the transform reports it back.
struct ColorReadBack {
  bool input = false;  // the input type, else the output type
  Guid key;
  std::optional<std::uint32_t> value;  // nullopt: the attribute is missing
};

/// What one transform does wrong. All off: a well-behaved encoder.
struct TransformScript {
  std::optional<Hresult> activate_failure;  // 0: success without an object
  std::optional<Hresult> get_attributes_failure;
  bool no_codec_api = false;
  std::vector<Guid> refused_codec_settings;
  bool refuse_es_subtype = false;
  bool refuse_plain_subtype = false;
  std::vector<ColorReadBack> color_read_back;
  std::optional<Hresult> set_d3d_manager_failure;
  std::optional<Hresult> begin_streaming_failure;
  /// Output NAL units with four-byte lengths instead of start codes.
  bool length_prefixed_output = false;
  /// Lengths that do not add up: the last unit claims one byte too many.
  bool bad_length_prefixes = false;
  /// SPS/PPS only in front of the first key frame of the whole session.
  bool parameter_sets_once = false;
  /// B-frames whatever the codec settings say, so output is reordered.
  std::uint32_t forced_b_frames = 0;
  /// Added to every output sample time.
  std::int64_t retimestamp_offset = 0;
  /// ProcessOutput answers MF_E_TRANSFORM_STREAM_CHANGE this many times in
  /// a row before the first sample.
  std::uint32_t stream_changes = 0;
  /// Never produces output (keeps every input it accepted).
  bool hold_output = false;
  /// An asynchronous transform that never asks for input.
  bool never_request_input = false;
  /// The first input makes an asynchronous transform queue MEError.
  std::optional<Hresult> me_error_status;
  /// Reported output buffer size (0: width x height x 3 / 2).
  std::uint32_t output_buffer_size = 0;
  /// Encodes the chroma of the top 16 lines as 0 (a green band).
  bool green_top_band = false;
  /// The first input fails with E_FAIL, at every size or at these only.
  bool fail_encode = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fail_encode_sizes;
};

/// What the source readers opened from now on do wrong. All off: a
/// well-behaved reader.
struct SourceReaderScript {
  bool no_frame_size = false;           // MF_MT_FRAME_SIZE missing from the NV12 type
  bool no_default_stride = false;       // MF_MT_DEFAULT_STRIDE missing
  std::optional<std::uint32_t> stride;  // NV12 stride (default: width rounded up to 64)
  std::uint32_t extra_rows = 8;         // rows below the picture in NV12 buffers
  bool hide_audio = false;              // audio streams are listed as data streams
  bool refuse_audio_type = false;       // SetCurrentMediaType(PCM) fails
  /// The N-th sample read (from 0, any stream) reports the error flag.
  std::optional<std::uint64_t> read_error_at;
  /// A stream tick on the video stream in place of its sample at this time
  /// (100 ns) or later; reported once.
  std::optional<std::int64_t> stream_tick_at;
};
void set_source_reader_script(SourceReaderScript script);

/// What the sink writers made from now on do wrong.
struct SinkWriterScript {
  bool refuse_scaling = false;  // a video input type of another size "cannot convert"
  std::optional<Hresult> finalize_failure;
};
void set_sink_writer_script(SinkWriterScript script);

/// Stream ticks the sink writers were sent, as (stream index, time).
std::vector<std::pair<std::uint32_t, std::int64_t>> stream_ticks_sent();

/// One encoder transform of the simulated machine.
struct Encoder {
  bool hevc = false;
  bool hardware = false;
  /// The adapter a hardware transform runs on (MFT_ENUM_ADAPTER_LUID).
  std::uint64_t adapter_luid = 0;
  bool asynchronous = false;
  bool d3d11_aware = false;
  std::optional<std::u16string> friendly_name;
  std::optional<Guid> clsid;
  std::optional<std::uint32_t> vendor_id;
  std::optional<std::u16string> hardware_url;
  TransformScript script;
};

/// The transforms MFTEnum2 finds, in the order it lists them. Until this is
/// called (and after reset), the machine has the default world below.
void set_encoders(std::vector<Encoder> encoders);
/// The default world: a hardware asynchronous, Direct3D 11 aware H.264 and
/// HEVC transform on `adapter_luid` (vendor and URL set), then a software
/// synchronous H.264 and HEVC transform fed from system memory.
std::vector<Encoder> default_encoders(std::uint64_t adapter_luid, std::uint32_t vendor_id);

/// Every video sample allocator made from now on finds its pool empty.
void set_allocators_empty(bool on);

/// Transforms activated and shut down so far.
std::uint64_t activations();
std::uint64_t shutdowns();
/// ProcessOutput calls of all transforms so far.
std::uint64_t process_output_calls();
/// The bytes of the last system-memory input sample a transform read.
std::vector<std::uint8_t> last_memory_input();
/// The most input samples any sample allocator had out at once.
std::uint32_t most_allocator_samples_out();

/// No failures; counters back to 0, no start active, the default world.
void reset();

}  // namespace torvex::platform::sim::media_foundation
