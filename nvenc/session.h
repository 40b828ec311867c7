#pragma once
// NVENC encoder sessions on a Direct3D 11 device. So far: opening the
// session and asking the driver which codecs it encodes.

#include <expected>
#include <memory>
#include <vector>

#include "nvenc/error.h"
#include "platform/d3d11/d3d11.h"
#include "platform/runtimes/nvenc_abi.h"

namespace torvex::nvenc {

/// An open encoder session and the function list it was opened through.
/// Destroying it destroys the session and prints "Dropping encoder, this
/// should happen last" on standard output. Used from one thread at a time.
class NvencEncoder {
 public:
  NvencEncoder(void* handle, const NvencFunctionList& functions)
      : handle_(handle), functions_(functions) {}
  ~NvencEncoder();
  NvencEncoder(const NvencEncoder&) = delete;
  NvencEncoder& operator=(const NvencEncoder&) = delete;

  /// The codec GUIDs the driver encodes (count, then list).
  std::expected<std::vector<NvencGuid>, NvencEncoderError> encode_guids();

  void* handle() const { return handle_; }
  const NvencFunctionList& functions() const { return functions_; }

 private:
  void* handle_;
  NvencFunctionList functions_;
};

class NvencSession {
 public:
  /// Builds the function list and opens a session on `device` (DirectX
  /// device type, API 13.0). A loader failure is `Runtime` with its text, a
  /// failed call `Nvenc` with its status; an open that reports success but
  /// hands back no encoder is `Runtime` as well.
  static std::expected<std::shared_ptr<NvencEncoder>, NvencEncoderError> open_d3d11(
      platform::d3d11::Device& device);
};

}  // namespace torvex::nvenc
