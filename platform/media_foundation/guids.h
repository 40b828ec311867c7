#pragma once
// Keys, subtypes and interface ids of the Media Foundation stand-in, and the
// HRESULTs its transforms report. The stand-in's own values: nothing outside
// the process ever sees them.

#include <cstdint>

#include "platform/win32/error.h"
#include "platform/win32/guid.h"

namespace torvex::platform::media_foundation {

/// A stand-in GUID: `group` tells keys, formats and classes apart.
constexpr win32::Guid stand_in_guid(std::uint16_t group, std::uint32_t id) {
  // The id fills the first field, the group the second, and the rest is the same for all:
  // stand_in_guid(3, 2) starts with 2, 3, 0x4d46. Reusing a pair makes two names equal. Groups
  // 0x60 and 0x61 are taken by the encoder class ids in activate.cpp.
  return win32::Guid{id, group, 0x4d46, {0x9a, 0x31, 0x5e, 0x02, 0x7c, 0x11, 0xb0, 0x6e}};
}

namespace guids {
// Categories, major types and subtypes.
inline constexpr win32::Guid kCategoryVideoEncoder = stand_in_guid(1, 1);
inline constexpr win32::Guid kMediaTypeVideo = stand_in_guid(2, 1);
// The one input subtype mft_enum2 accepts; a null input type skips the test.
inline constexpr win32::Guid kFormatNv12 = stand_in_guid(3, 1);
inline constexpr win32::Guid kFormatH264 = stand_in_guid(3, 2);
// Differs from kFormatH264, so mft_enum2 finds no encoder for an output type with this subtype;
// the same goes for kFormatHevcEs.
inline constexpr win32::Guid kFormatH264Es = stand_in_guid(3, 3);
inline constexpr win32::Guid kFormatHevc = stand_in_guid(3, 4);
inline constexpr win32::Guid kFormatHevcEs = stand_in_guid(3, 5);

// Media type attributes.
inline constexpr win32::Guid kMtMajorType = stand_in_guid(4, 1);
inline constexpr win32::Guid kMtSubtype = stand_in_guid(4, 2);
inline constexpr win32::Guid kMtFrameSize = stand_in_guid(4, 3);
inline constexpr win32::Guid kMtFrameRate = stand_in_guid(4, 4);
inline constexpr win32::Guid kMtPixelAspectRatio = stand_in_guid(4, 5);
inline constexpr win32::Guid kMtInterlaceMode = stand_in_guid(4, 6);
inline constexpr win32::Guid kMtVideoPrimaries = stand_in_guid(4, 7);
inline constexpr win32::Guid kMtTransferFunction = stand_in_guid(4, 8);
inline constexpr win32::Guid kMtYuvMatrix = stand_in_guid(4, 9);
inline constexpr win32::Guid kMtVideoNominalRange = stand_in_guid(4, 10);
inline constexpr win32::Guid kMtAvgBitrate = stand_in_guid(4, 11);
inline constexpr win32::Guid kMtAllSamplesIndependent = stand_in_guid(4, 12);
inline constexpr win32::Guid kMtFixedSizeSamples = stand_in_guid(4, 13);
inline constexpr win32::Guid kMtMpegSequenceHeader = stand_in_guid(4, 14);
inline constexpr win32::Guid kMtDefaultStride = stand_in_guid(4, 15);
inline constexpr win32::Guid kMtMpeg2Profile = stand_in_guid(4, 16);
// Belongs to group 5 with the transform attributes below, which hold ids 1 to 8; a new key in that
// group starts at 10.
inline constexpr win32::Guid kReadwriteEnableHardwareTransforms = stand_in_guid(5, 9);
inline constexpr win32::Guid kMediaTypeData = stand_in_guid(2, 3);

// Transform and activation attributes.
inline constexpr win32::Guid kTransformAsync = stand_in_guid(5, 1);
inline constexpr win32::Guid kTransformAsyncUnlock = stand_in_guid(5, 2);
inline constexpr win32::Guid kSaD3d11Aware = stand_in_guid(5, 3);
// Activate sets this and the next three only when the encoder has a value, so a reader must expect
// them to be missing.
inline constexpr win32::Guid kFriendlyName = stand_in_guid(5, 4);
inline constexpr win32::Guid kTransformClsid = stand_in_guid(5, 5);
inline constexpr win32::Guid kHardwareVendorId = stand_in_guid(5, 6);
inline constexpr win32::Guid kHardwareUrl = stand_in_guid(5, 7);
// Read as a 64-bit integer from the store passed to mft_enum2, and applied to hardware encoders
// only.
inline constexpr win32::Guid kEnumAdapterLuid = stand_in_guid(5, 8);

// Sample attributes.
inline constexpr win32::Guid kSampleDiscontinuity = stand_in_guid(6, 1);
inline constexpr win32::Guid kSampleCleanPoint = stand_in_guid(6, 2);

// Codec-API properties.
inline constexpr win32::Guid kAvLowLatencyMode = stand_in_guid(7, 1);
inline constexpr win32::Guid kAvEncCommonLowLatency = stand_in_guid(7, 2);
inline constexpr win32::Guid kAvScenarioInfo = stand_in_guid(7, 3);
inline constexpr win32::Guid kAvEncCommonRateControlMode = stand_in_guid(7, 4);
inline constexpr win32::Guid kAvEncCommonMeanBitRate = stand_in_guid(7, 5);
inline constexpr win32::Guid kAvEncCommonMaxBitRate = stand_in_guid(7, 6);
inline constexpr win32::Guid kAvEncCommonQualityVsSpeed = stand_in_guid(7, 7);
inline constexpr win32::Guid kAvEncMpvDefaultBPictureCount = stand_in_guid(7, 8);
inline constexpr win32::Guid kAvEncMpvGopSize = stand_in_guid(7, 9);
inline constexpr win32::Guid kAvEncVideoForceKeyFrame = stand_in_guid(7, 10);
}  // namespace guids

// Enumeration flags of MFTEnum2.
inline constexpr std::uint32_t kEnumFlagSyncMft = 0x1;
inline constexpr std::uint32_t kEnumFlagAsyncMft = 0x2;
inline constexpr std::uint32_t kEnumFlagHardware = 0x4;
inline constexpr std::uint32_t kEnumFlagLocalMft = 0x10;
inline constexpr std::uint32_t kEnumFlagSortAndFilter = 0x40;

// Output stream flags.
inline constexpr std::uint32_t kOutputStreamProvidesSamples = 0x100;
inline constexpr std::uint32_t kOutputStreamCanProvideSamples = 0x200;

// Media event types.
inline constexpr std::uint32_t kMeError = 1;
// Event types are plain numbers, to be compared whole: 601 & 603 is 601, so a bit test would
// confuse them.
inline constexpr std::uint32_t kMeTransformNeedInput = 601;
inline constexpr std::uint32_t kMeTransformHaveOutput = 602;
inline constexpr std::uint32_t kMeTransformDrainComplete = 603;

// An alias of the win32 constant, so both names compare equal.
inline constexpr win32::Hresult kMfEInvalidType = win32::kMfEInvalidType;
inline constexpr win32::Hresult kMfENotAccepting = win32::hresult(0xC00D36B5);
inline constexpr win32::Hresult kMfENoEventsAvailable = win32::hresult(0xC00D3E80);
inline constexpr win32::Hresult kMfEBufferTooSmall = win32::hresult(0xC00D36B1);
inline constexpr win32::Hresult kMfENoSampleTimestamp = win32::hresult(0xC00D36E4);
inline constexpr win32::Hresult kMfESampleAllocatorEmpty = win32::hresult(0xC00D4A3E);
inline constexpr win32::Hresult kMfENotInitialized = win32::hresult(0xC00D36B6);
inline constexpr win32::Hresult kMfETransformTypeNotSet = win32::hresult(0xC00D6D60);
inline constexpr win32::Hresult kMfETransformStreamChange = win32::hresult(0xC00D6D61);
// Like the stream change above, an ordinary step of pulling output, yet its top bit marks it as a
// failure. A caller has to compare for both before treating a failed HRESULT as an error.
inline constexpr win32::Hresult kMfETransformNeedMoreInput = win32::hresult(0xC00D6D72);
inline constexpr win32::Hresult kMfETransformAsyncLocked = win32::hresult(0xC00D6D77);
inline constexpr win32::Hresult kMfEUnsupportedD3dType = win32::hresult(0xC00D6D76);

}  // namespace torvex::platform::media_foundation
