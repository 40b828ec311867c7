/*
 * Opens NVENC sessions on a Direct3D 11 device and lists the codecs the driver offers. Opening
 * goes from the loaded entry points to the function list and then to the session handle, and stops
 * at the first failure. The resulting encoder owns the handle, calls through its own copy of the
 * function list and destroys the session when its last owner lets go.
 */
#include "nvenc/session.h"

#include <cstdio>

#include "core/src/log/log.h"
#include "nvenc/api.h"

namespace torvex::nvenc {
namespace {

constexpr const char* kTarget = "torvex_nvenc::session";

}  // namespace

NvencEncoder::~NvencEncoder() {
  if (handle_ != nullptr && functions_.destroy_encoder != nullptr) {
    NvencStatus status = functions_.destroy_encoder(handle_);
    // A failed destroy cannot be acted on; it must not take the recorder down.
    if (status != kNvencSuccess) {
      TORVEX_WARN(kTarget, "NVENC encoder destroy failed",
                  log::display("status", status_name(status)));
    }
  }
  // Printed whether or not the destroy succeeded, and flushed so that it appears at once.
  std::fputs("Dropping encoder, this should happen last\n", stdout);
  std::fflush(stdout);
}

std::expected<std::vector<NvencGuid>, NvencEncoderError> NvencEncoder::encode_guids() {
  std::uint32_t count = 0;
  NvencStatus status = functions_.get_encode_guid_count(handle_, &count);
  if (status != kNvencSuccess) {
    return std::unexpected(NvencEncoderError::Nvenc{status});
  }
  std::vector<NvencGuid> guids(count);
  std::uint32_t written = 0;
  // With no codecs the second call is skipped and the result is an empty list, not an error.
  if (count > 0) {
    status = functions_.get_encode_guids(handle_, guids.data(), count, &written);
    if (status != kNvencSuccess) {
      return std::unexpected(NvencEncoderError::Nvenc{status});
    }
  }
  // Keeps only entries that were filled: room for 3 with 2 written gives 2. The minimum stops a
  // larger reported number from adding blank entries.
  guids.resize(std::min(written, count));
  return guids;
}

std::expected<std::shared_ptr<NvencEncoder>, NvencEncoderError> NvencSession::open_d3d11(
    platform::d3d11::Device& device) {
  auto api = nvenc_api();
  if (!api) {
    return std::unexpected(NvencEncoderError::Runtime{api.error().text});
  }
  NvencFunctionList functions{};
  functions.version = kNvencFunctionListVersion;
  NvencStatus status = (*api)->create_instance(&functions);
  if (status != kNvencSuccess) {
    return std::unexpected(NvencEncoderError::Nvenc{status});
  }
  // Checked before opening, so no session is opened that could not be destroyed later.
  if (functions.open_encode_session_ex == nullptr || functions.get_encode_guid_count == nullptr ||
      functions.get_encode_guids == nullptr || functions.destroy_encoder == nullptr) {
    return std::unexpected(NvencEncoderError::Runtime{
        "NvEncodeAPICreateInstance returned an incomplete function list"});
  }
  NvencOpenSessionParams params{};
  params.version = kNvencOpenSessionParamsVersion;
  params.device_type = kNvencDeviceTypeDirectX;
  params.device = &device;
  params.api_version = kNvencApiVersion;
  void* handle = nullptr;
  status = functions.open_encode_session_ex(&params, &handle);
  if (status != kNvencSuccess) {
    return std::unexpected(NvencEncoderError::Nvenc{status});
  }
  // A null handle is refused here, so every encoder this function returns has a session to
  // destroy.
  if (handle == nullptr) {
    return std::unexpected(
        NvencEncoderError::Runtime{"nvEncOpenEncodeSessionEx succeeded without an encoder handle"});
  }
  return std::make_shared<NvencEncoder>(handle, functions);
}

}  // namespace torvex::nvenc
