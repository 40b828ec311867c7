#pragma once
// The process-wide NVENC entry points. The runtime library is loaded on the
// first successful call and stays loaded for the life of the process.

#include <expected>

#include "nvenc/error.h"
#include "platform/dynlib/dynlib.h"
#include "platform/runtimes/nvenc_abi.h"

namespace torvex::nvenc {

inline constexpr std::u16string_view kRuntimeLibrary = u"nvEncodeAPI64.dll";

struct NvencApi {
  platform::dynlib::ModuleHandle module = nullptr;
  NvencCreateInstanceFn create_instance = nullptr;
  /// Resolved so a runtime without it is refused; never called, since the
  /// API version is fixed at 13.0.
  NvencGetMaxSupportedVersionFn get_max_supported_version = nullptr;
};

/// Loads "nvEncodeAPI64.dll" from the runtime folder with system error
/// dialogs suppressed and resolves both entries. A failure is not kept: the
/// next call tries again. Racing first callers load the library once.
std::expected<const NvencApi*, LoaderError> nvenc_api();

}  // namespace torvex::nvenc
