// The stand-in of the NVENC runtime library. Its behaviour is scripted by
// the text file "nvEncodeAPI64.sim" beside the library (read on every call,
// so tests can change it while the library stays loaded); see
// platform/runtimes/sim.h for the keys. Built a second time without the
// version entry, as a runtime that lacks it.

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/runtimes/nvenc_abi.h"

#define TORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t kEncoderMagic = 0x4E56454E;  // "NVEN"

struct Encoder {
  std::uint32_t magic = kEncoderMagic;
  std::vector<NvencGuid> codecs;
};

std::atomic<std::int64_t> g_live_encoders{0};

struct Script {
  std::vector<NvencGuid> codecs{kNvencCodecH264Guid, kNvencCodecHevcGuid};
  NvencStatus create_instance = kNvencSuccess;
  NvencStatus open_session = kNvencSuccess;
  bool open_without_encoder = false;
  NvencStatus guid_count = kNvencSuccess;
  NvencStatus guids = kNvencSuccess;
  NvencStatus destroy = kNvencSuccess;
  std::uint32_t max_version = (kNvencApiVersion << 4);
};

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

std::vector<NvencGuid> parse_codecs(const std::string& list) {
  std::vector<NvencGuid> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    std::string name =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (name == "h264") out.push_back(kNvencCodecH264Guid);
    if (name == "hevc") out.push_back(kNvencCodecHevcGuid);
    if (name == "av1") out.push_back(kNvencCodecAv1Guid);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Script load_script() {
  Script script;
  std::ifstream in(script_path());
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    auto status = [&] { return static_cast<NvencStatus>(std::strtol(value.c_str(), nullptr, 10)); };
    if (key == "codecs") script.codecs = parse_codecs(value);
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
    if (key == "destroy") script.destroy = status();
    if (key == "max_version") script.max_version = static_cast<std::uint32_t>(status());
  }
  return script;
}

Encoder* as_encoder(void* handle) {
  auto* encoder = static_cast<Encoder*>(handle);
  return encoder != nullptr && encoder->magic == kEncoderMagic ? encoder : nullptr;
}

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
  created->codecs = script.codecs;
  g_live_encoders.fetch_add(1);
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
  if (array_size < encoder->codecs.size()) return kNvencErrInvalidParam;
  for (std::size_t i = 0; i < encoder->codecs.size(); ++i) guids[i] = encoder->codecs[i];
  *count = static_cast<std::uint32_t>(encoder->codecs.size());
  return kNvencSuccess;
}

NvencStatus destroy_encoder(void* handle) {
  Encoder* encoder = as_encoder(handle);
  if (encoder == nullptr) return kNvencErrInvalidEncoderDevice;
  Script script = load_script();
  // A failing destroy still frees the session, as the driver tears it down
  // either way; the status only reports the failure.
  encoder->magic = 0;
  delete encoder;
  g_live_encoders.fetch_sub(1);
  return script.destroy;
}

}  // namespace

TORVEX_EXPORT NvencStatus NvEncodeAPICreateInstance(NvencFunctionList* functions) {
  if (functions == nullptr) return kNvencErrInvalidPtr;
  if (functions->version != kNvencFunctionListVersion) return kNvencErrInvalidVersion;
  Script script = load_script();
  if (script.create_instance != kNvencSuccess) return script.create_instance;
  functions->open_encode_session_ex = open_encode_session_ex;
  functions->get_encode_guid_count = get_encode_guid_count;
  functions->get_encode_guids = get_encode_guids;
  functions->destroy_encoder = destroy_encoder;
  return kNvencSuccess;
}

#ifndef TORVEX_NVENC_WITHOUT_VERSION_ENTRY
TORVEX_EXPORT NvencStatus NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  if (version == nullptr) return kNvencErrInvalidPtr;
  *version = load_script().max_version;
  return kNvencSuccess;
}
#endif

/// Test hook: encoder sessions opened and not destroyed.
TORVEX_EXPORT std::int64_t TorvexSimNvencLiveEncoders() { return g_live_encoders.load(); }
