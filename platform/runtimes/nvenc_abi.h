/*
 * Fixes the binary contract between a client and an encoder library: plain structures, status
 * codes and a table of function pointers. A client fills in a structure's version, passes the
 * structure to a call from NvencFunctionList and reads results from the same structure. The usual
 * path is open, query codecs and presets, initialize, create buffers and register textures, then
 * map, encode, lock, unlock and unmap for a picture, and at last destroy. Both sides must be built
 * from the same layout, since the calls exchange raw pointers to these structures.
 */
#pragma once
// The C interface of the NVENC runtime library as this system uses it: the
// two exports, the function list and the structures of its calls. Both the recorder and the
// stand-in runtime are built from this header, so its layout is ours to extend.

#include <cstdint>

extern "C" {

typedef std::int32_t NvencStatus;

// The numbers cross the library boundary and are also what a simulation script writes in decimal,
// so existing values must stay put; "encode=10" makes encode_picture answer kNvencErrOutOfMemory.
enum : NvencStatus {
  kNvencSuccess = 0,
  kNvencErrNoDevice = 1,
  kNvencErrUnsupportedDevice = 2,
  kNvencErrInvalidEncoderDevice = 3,
  kNvencErrInvalidDevice = 4,
  kNvencErrDeviceNotExist = 5,
  kNvencErrInvalidPtr = 6,
  kNvencErrInvalidEvent = 7,
  kNvencErrInvalidParam = 8,
  kNvencErrInvalidCall = 9,
  kNvencErrOutOfMemory = 10,
  kNvencErrNotInitialized = 11,
  kNvencErrUnsupportedParam = 12,
  kNvencErrLockBusy = 13,
  kNvencErrNotEnoughBuffer = 14,
  kNvencErrInvalidVersion = 15,
  kNvencErrMapFailed = 16,
  kNvencErrNeedMoreInput = 17,
  kNvencErrEncoderBusy = 18,
  kNvencErrEventNotRegistered = 19,
  kNvencErrGeneric = 20,
  kNvencErrIncompatibleClientKey = 21,
  kNvencErrUnimplemented = 22,
  kNvencErrResourceRegisterFailed = 23,
  kNvencErrResourceNotRegistered = 24,
  kNvencErrResourceNotMapped = 25,
  kNvencErrNeedMoreOutput = 26,
};

// Sixteen bytes without padding (4 + 2 + 2 + 8); passed by value to the preset calls and compared
// with the operator== at the end of the header.
struct NvencGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

/// API 13.0: major version in the low bits, minor in bits 24..31.
inline constexpr std::uint32_t kNvencApiVersion = 13;
/// The version field of the structures, per structure kind.
inline constexpr std::uint32_t kNvencOpenSessionParamsVersion = 0x7001000D;
inline constexpr std::uint32_t kNvencFunctionListVersion = 0x7002000D;
inline constexpr std::uint32_t kNvencPresetConfigVersion = 0xF005000D;
inline constexpr std::uint32_t kNvencConfigVersion = 0xF009000D;
inline constexpr std::uint32_t kNvencInitializeParamsVersion = 0xF007000D;
inline constexpr std::uint32_t kNvencCreateBitstreamBufferVersion = 0x7001000D;
inline constexpr std::uint32_t kNvencRegisterResourceVersion = 0x7005000D;
inline constexpr std::uint32_t kNvencMapInputResourceVersion = 0x7004000D;
inline constexpr std::uint32_t kNvencPicParamsVersion = 0xF007000D;
inline constexpr std::uint32_t kNvencLockBitstreamVersion = 0xF002000D;

/// Device type of an open: DirectX (a Direct3D 11 device).
inline constexpr std::uint32_t kNvencDeviceTypeDirectX = 0;

inline constexpr NvencGuid kNvencCodecH264Guid = {
    0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
inline constexpr NvencGuid kNvencCodecHevcGuid = {
    0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
inline constexpr NvencGuid kNvencCodecAv1Guid = {
    0x0A352289, 0x0AA7, 0x4759, {0x86, 0x2D, 0x5D, 0x15, 0xCD, 0x16, 0xD2, 0x54}};

/// The preset the recorder uses (P3).
inline constexpr NvencGuid kNvencPresetP3Guid = {
    0x36850110, 0x3A07, 0x441F, {0x94, 0xD5, 0x36, 0x70, 0x63, 0x1F, 0x91, 0xF6}};
/// A preset of the stand-in's own, for drivers that list others besides P3.
inline constexpr NvencGuid kNvencSimOtherPresetGuid = {
    0x00000001, 0x0000, 0x0000, {0x54, 0x6F, 0x72, 0x76, 0x65, 0x78, 0x00, 0x01}};

inline constexpr std::uint32_t kNvencTuningLowLatency = 2;
inline constexpr std::uint32_t kNvencRateControlVbr = 1;
/// Interleaved 8-bit B, G, R, A from the lowest byte up (DXGI BGRA).
inline constexpr std::uint32_t kNvencBufferFormatArgb = 0x01000000;
inline constexpr std::uint32_t kNvencResourceTypeDirectX = 0;
inline constexpr std::uint32_t kNvencPictureStructFrame = 1;
inline constexpr std::uint32_t kNvencPictureTypeP = 0;
inline constexpr std::uint32_t kNvencPictureTypeI = 2;
inline constexpr std::uint32_t kNvencPictureTypeIdr = 3;
// Bits, to be combined with or: 0x2 | 0x4 = 0x6 asks for a key picture with parameter sets.
// kNvencPicFlagEos marks a call that carries no picture.
inline constexpr std::uint32_t kNvencPicFlagForceIdr = 0x2;
inline constexpr std::uint32_t kNvencPicFlagOutputSpsPps = 0x4;
inline constexpr std::uint32_t kNvencPicFlagEos = 0x8;
/// gopLength of a preset: no periodic key pictures.
inline constexpr std::uint32_t kNvencInfiniteGop = 0xFFFFFFFF;

struct NvencOpenSessionParams {
  std::uint32_t version;
  std::uint32_t device_type;
  void* device;
  void* reserved;
  std::uint32_t api_version;
};

/// Video usability information of an H.264 or HEVC stream.
struct NvencVui {
  std::uint32_t video_signal_type_present;
  std::uint32_t video_format;
  std::uint32_t video_full_range;
  std::uint32_t colour_description_present;
  std::uint32_t colour_primaries;
  std::uint32_t transfer_characteristics;
  std::uint32_t colour_matrix;
};

struct NvencCodecConfigH264 {
  std::uint32_t level;
  std::uint32_t idr_period;
  std::uint32_t max_num_ref_frames;
  NvencVui vui;
};

struct NvencCodecConfigHevc {
  std::uint32_t level;
  std::uint32_t tier;
  std::uint32_t idr_period;
  std::uint32_t max_num_ref_frames;
  NvencVui vui;
};

struct NvencCodecConfigAv1 {
  std::uint32_t level;
  std::uint32_t idr_period;
};

// Carries no tag of its own: encode_guid of the initialize call, or the codec passed to the preset
// query, tells which member holds data.
union NvencCodecConfig {
  NvencCodecConfigH264 h264;
  NvencCodecConfigHevc hevc;
  NvencCodecConfigAv1 av1;
};

struct NvencRateControlParams {
  std::uint32_t rate_control_mode;
  std::uint32_t average_bit_rate;
  std::uint32_t max_bit_rate;
  std::uint32_t vbv_buffer_size;
  std::uint32_t vbv_initial_delay;
};

struct NvencConfig {
  std::uint32_t version;
  NvencGuid profile_guid;
  std::uint32_t gop_length;
  // Distance from one P picture to the next: 1 means no B pictures, 3 leaves room for two.
  std::int32_t frame_interval_p;
  NvencRateControlParams rc_params;
  NvencCodecConfig encode_codec_config;
};

// Both version fields, this one and that of preset_cfg, must be set before the query; the rest of
// preset_cfg is written by it.
struct NvencPresetConfig {
  std::uint32_t version;
  NvencConfig preset_cfg;
};

struct NvencInitializeParams {
  std::uint32_t version;
  NvencGuid encode_guid;
  NvencGuid preset_guid;
  std::uint32_t encode_width;
  std::uint32_t encode_height;
  std::uint32_t dar_width;
  std::uint32_t dar_height;
  std::uint32_t frame_rate_num;
  std::uint32_t frame_rate_den;
  std::uint32_t enable_encode_async;
  std::uint32_t enable_ptd;
  NvencConfig* encode_config;
  std::uint32_t max_encode_width;
  std::uint32_t max_encode_height;
  std::uint32_t tuning_info;
  std::uint32_t buffer_format;
};

struct NvencCreateBitstreamBuffer {
  std::uint32_t version;
  void* bitstream_buffer;
};

struct NvencRegisterResource {
  std::uint32_t version;
  std::uint32_t resource_type;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::uint32_t sub_resource_index;
  /// The ID3D11Texture2D.
  void* resource_to_register;
  void* registered_resource;
  std::uint32_t buffer_format;
};

struct NvencMapInputResource {
  std::uint32_t version;
  void* registered_resource;
  // Written by the map call and passed as input_buffer of a picture; it is accepted for encoding
  // until unmap_input_resource.
  void* mapped_resource;
  std::uint32_t mapped_buffer_format;
};

struct NvencPicParams {
  std::uint32_t version;
  std::uint32_t input_width;
  std::uint32_t input_height;
  std::uint32_t input_pitch;
  std::uint32_t encode_pic_flags;
  std::uint32_t frame_idx;
  std::uint64_t input_time_stamp;
  std::uint64_t input_duration;
  void* input_buffer;
  void* output_bitstream;
  std::uint32_t buffer_format;
  std::uint32_t picture_struct;
  std::uint32_t picture_type;
};

struct NvencLockBitstream {
  std::uint32_t version;
  // Nonzero asks for kNvencErrLockBusy instead of a wait while the picture is still being encoded.
  std::uint32_t do_not_wait;
  void* output_bitstream;
  std::uint32_t frame_idx;
  std::uint32_t bitstream_size_in_bytes;
  // Points into the library's memory, to be read before the buffer is unlocked.
  void* bitstream_buffer_ptr;
  std::uint32_t picture_type;
  std::uint64_t output_time_stamp;
};

struct NvencFunctionList {
  // Set by the client before the create call, which checks it and then fills in the pointers.
  std::uint32_t version;
  std::uint32_t reserved;
  NvencStatus (*open_encode_session_ex)(NvencOpenSessionParams* params, void** encoder);
  NvencStatus (*get_encode_guid_count)(void* encoder, std::uint32_t* count);
  NvencStatus (*get_encode_guids)(void* encoder, NvencGuid* guids, std::uint32_t array_size,
                                  std::uint32_t* count);
  NvencStatus (*destroy_encoder)(void* encoder);
  NvencStatus (*get_encode_preset_count)(void* encoder, NvencGuid codec, std::uint32_t* count);
  NvencStatus (*get_encode_preset_guids)(void* encoder, NvencGuid codec, NvencGuid* presets,
                                         std::uint32_t array_size, std::uint32_t* count);
  NvencStatus (*get_encode_preset_config_ex)(void* encoder, NvencGuid codec, NvencGuid preset,
                                             std::uint32_t tuning, NvencPresetConfig* config);
  NvencStatus (*initialize_encoder)(void* encoder, NvencInitializeParams* params);
  NvencStatus (*create_bitstream_buffer)(void* encoder, NvencCreateBitstreamBuffer* params);
  NvencStatus (*destroy_bitstream_buffer)(void* encoder, void* bitstream);
  NvencStatus (*register_resource)(void* encoder, NvencRegisterResource* params);
  NvencStatus (*unregister_resource)(void* encoder, void* registered);
  NvencStatus (*map_input_resource)(void* encoder, NvencMapInputResource* params);
  NvencStatus (*unmap_input_resource)(void* encoder, void* mapped);
  NvencStatus (*encode_picture)(void* encoder, NvencPicParams* params);
  NvencStatus (*lock_bitstream)(void* encoder, NvencLockBitstream* params);
  NvencStatus (*unlock_bitstream)(void* encoder, void* bitstream);
  const char* (*get_last_error_string)(void* encoder);
};

/// What the stand-in counted since it was loaded.
struct NvencSimCounters {
  // The totals (sessions_opened, registrations_made, end_of_stream_pictures) only grow; the live
  // ones fall again, so a client that released everything brings them back to zero.
  std::int64_t sessions_opened;
  std::int64_t live_encoders;
  std::int64_t registrations_made;
  std::int64_t registrations_live;
  std::int64_t bitstream_buffers_live;
  std::int64_t end_of_stream_pictures;
};

typedef NvencStatus (*NvencCreateInstanceFn)(NvencFunctionList* functions);
typedef NvencStatus (*NvencGetMaxSupportedVersionFn)(std::uint32_t* version);

}  // extern "C"

inline bool operator==(const NvencGuid& a, const NvencGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) {
      return false;
    }
  }
  return true;
}
