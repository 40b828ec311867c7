#pragma once
// The C interface of the NVENC runtime library as this system uses it: the
// two exports, the function list and the structures of the calls made so
// far. Both the recorder and the stand-in runtime are built from this
// header, so its layout is ours to extend.

#include <cstdint>

extern "C" {

typedef std::int32_t NvencStatus;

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
  kNvencErrInvalidVersion = 15,
  kNvencErrGeneric = 20,
  kNvencErrUnimplemented = 22,
};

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

/// Device type of an open: DirectX (a Direct3D 11 device).
inline constexpr std::uint32_t kNvencDeviceTypeDirectX = 0;

inline constexpr NvencGuid kNvencCodecH264Guid = {
    0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
inline constexpr NvencGuid kNvencCodecHevcGuid = {
    0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
inline constexpr NvencGuid kNvencCodecAv1Guid = {
    0x0A352289, 0x0AA7, 0x4759, {0x86, 0x2D, 0x5D, 0x15, 0xCD, 0x16, 0xD2, 0x54}};

struct NvencOpenSessionParams {
  std::uint32_t version;
  std::uint32_t device_type;
  void* device;
  void* reserved;
  std::uint32_t api_version;
};

struct NvencFunctionList {
  std::uint32_t version;
  std::uint32_t reserved;
  NvencStatus (*open_encode_session_ex)(NvencOpenSessionParams* params, void** encoder);
  NvencStatus (*get_encode_guid_count)(void* encoder, std::uint32_t* count);
  NvencStatus (*get_encode_guids)(void* encoder, NvencGuid* guids, std::uint32_t array_size,
                                  std::uint32_t* count);
  NvencStatus (*destroy_encoder)(void* encoder);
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
