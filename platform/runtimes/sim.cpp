/*
 * Copies built shared objects into a folder, writes a text script beside them, and reads counters
 * back out of a library already loaded in this process. Installing takes the source from
 * built_path and the target name from file_name, which differ for the variant without a version
 * entry. The counter readers find the library by its path in the folder, so they need the folder
 * it was loaded from. No state is held here: it lives in the folder and in the loaded library.
 */
#include "platform/runtimes/sim.h"

#include <dlfcn.h>

#include <fstream>

#include "platform/runtimes/nvenc_abi.h"

#ifndef TORVEX_BUILT_RUNTIMES_DIR
#error "TORVEX_BUILT_RUNTIMES_DIR must name the folder of the built runtimes"
#endif

namespace torvex::platform::sim::runtimes {

// Both NVENC variants share one name, so installing both into one folder leaves only the later
// one. A value outside the enum falls through to an empty string.
std::string file_name(Runtime runtime) {
  switch (runtime) {
    case Runtime::Nvenc:
    case Runtime::NvencWithoutVersionEntry:
      return "nvEncodeAPI64.dll";
    case Runtime::Amf:
      return "amfrt64.dll";
    case Runtime::Vpl:
      return "libvpl.dll";
    case Runtime::Mfx:
      return "libmfx64.dll";
    case Runtime::Empty:
      return "empty.dll";
  }
  return {};
}

// The variant without the version entry has the same file name as the full one, so it sits in a
// subfolder of its own.
std::filesystem::path built_path(Runtime runtime) {
  std::filesystem::path root(TORVEX_BUILT_RUNTIMES_DIR);
  switch (runtime) {
    case Runtime::NvencWithoutVersionEntry:
      return root / "without-version-entry" / "nvEncodeAPI64.dll";
    default:
      return root / file_name(runtime);
  }
}

bool install_as(const std::filesystem::path& folder, Runtime runtime,
                const std::string& file_name) {
  // An existing folder is not an error here, so repeated installs into it work.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return false;
  }
  // A new file, never one rewritten in place: the old one may be mapped
  // into this process as a loaded library.
  std::filesystem::remove(folder / file_name, ec);
  // copy_file refuses an existing target by default, so an old file that could not be removed
  // makes this call fail. It also resets ec, so the result reflects the copy alone.
  std::filesystem::copy_file(built_path(runtime), folder / file_name, ec);
  return !ec;
}

// Stops at the first failure and leaves the libraries copied before it in place.
bool install(const std::filesystem::path& folder, const std::vector<Runtime>& runtimes) {
  for (Runtime runtime : runtimes) {
    if (!install_as(folder, runtime, file_name(runtime))) {
      return false;
    }
  }
  return true;
}

// Truncates an earlier script, so each call writes the full set of keys. The folder must already
// exist, because opening the stream does not create it.
bool write_nvenc_script(const std::filesystem::path& folder, const NvencScript& script) {
  std::ofstream out(folder / "nvEncodeAPI64.sim", std::ios::trunc);
  auto list = [](const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
      // The comma goes in front of every name but the first: "h264" and "hevc" give "h264,hevc",
      // and an empty list gives an empty value.
      joined += (joined.empty() ? "" : ",") + name;
    }
    return joined;
  };
  out << "codecs=" << list(script.codecs) << "\n";
  out << "create_instance=" << script.create_instance << "\n";
  if (script.open_without_encoder) {
    out << "open_session=no_encoder\n";
  } else {
    out << "open_session=" << script.open_session << "\n";
  }
  out << "guid_count=" << script.guid_count << "\n";
  out << "guids=" << script.guids << "\n";
  out << "presets=" << list(script.presets) << "\n";
  out << "preset_count=" << script.preset_count << "\n";
  out << "preset_guids=" << script.preset_guids << "\n";
  out << "preset_config=" << script.preset_config << "\n";
  out << "initialize=" << script.initialize << "\n";
  out << "create_bitstream=" << script.create_bitstream << "\n";
  out << "register=" << script.register_resource << "\n";
  out << "map=" << script.map << "\n";
  out << "encode=" << script.encode << "\n";
  out << "encode_at=" << script.encode_at << "\n";
  out << "encode_error=" << script.encode_error << "\n";
  out << "lock=" << script.lock << "\n";
  out << "destroy=" << script.destroy << "\n";
  out << "encode_delay_ms=" << script.encode_delay_ms << "\n";
  // Flushing before the test lets a failed write of buffered text show in the stream state.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<std::int64_t> nvenc_live_encoders(const std::filesystem::path& folder) {
  auto path = folder / "nvEncodeAPI64.dll";
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never loads it. A
  // successful call still adds a reference, which the dlclose below gives back.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return std::nullopt;
  }
  std::optional<std::int64_t> live;
  if (auto* count =
          reinterpret_cast<std::int64_t (*)()>(dlsym(handle, "TorvexSimNvencLiveEncoders"))) {
    live = count();
  }
  dlclose(handle);
  return live;
}

std::optional<NvencCounters> nvenc_counters(const std::filesystem::path& folder) {
  auto path = folder / "nvEncodeAPI64.dll";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return std::nullopt;
  }
  std::optional<NvencCounters> counters;
  if (auto* read =
          reinterpret_cast<void (*)(NvencSimCounters*)>(dlsym(handle, "TorvexSimNvencCounters"))) {
    NvencSimCounters raw{};
    read(&raw);
    // Positional initialization: the values must stay in the order of the fields of NvencCounters.
    counters = NvencCounters{raw.sessions_opened,        raw.live_encoders,
                             raw.registrations_made,     raw.registrations_live,
                             raw.bitstream_buffers_live, raw.end_of_stream_pictures};
  }
  dlclose(handle);
  return counters;
}

}  // namespace torvex::platform::sim::runtimes
