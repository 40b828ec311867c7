/*
 * Loads the NVENC runtime library and resolves its two entry points, giving callers a pointer to
 * one process-wide table. Only a complete load is stored, under a mutex; a failure travels back as
 * a step text with the system error, and the next call starts afresh.
 */
#include "nvenc/api.h"

#include <mutex>
#include <optional>

#include "platform/win32/error_mode.h"

namespace torvex::nvenc {
namespace {

namespace dynlib = platform::dynlib;
namespace win32 = platform::win32;

// Code 0 means the system gave no reason, so the text says so and the cause stays empty.
LoaderError loader_error(std::string_view step, const win32::Error& error) {
  if (error.code == 0) {
    return LoaderError{std::string(step) + ", but system did not report the error", std::nullopt};
  }
  return LoaderError{std::string(step), error};
}

std::expected<NvencApi, LoaderError> load() {
  // A missing runtime is an ordinary answer here, never a reason for a
  // system dialog.
  std::uint32_t previous =
      win32::set_thread_error_mode(win32::kSemFailCriticalErrors | win32::kSemNoOpenFileErrorBox);
  auto module = dynlib::load_library_ex(kRuntimeLibrary, 0);
  // Restored before the result is examined, so the failure path leaves the thread's mode unchanged
  // too.
  win32::set_thread_error_mode(previous);
  if (!module) {
    return std::unexpected(loader_error("LoadLibraryExW failed", module.error()));
  }
  auto create = dynlib::get_proc_address(*module, "NvEncodeAPICreateInstance");
  auto version = create ? dynlib::get_proc_address(*module, "NvEncodeAPIGetMaxSupportedVersion")
                        : std::expected<void*, win32::Error>();
  // If the first lookup failed, the second was skipped and its placeholder holds no error, so
  // create is tested first.
  if (!create || !version) {
    auto error = !create ? create.error() : version.error();
    (void)dynlib::free_library(*module);
    return std::unexpected(loader_error("GetProcAddress failed", error));
  }
  NvencApi api;
  api.module = *module;
  api.create_instance = reinterpret_cast<NvencCreateInstanceFn>(*create);
  api.get_max_supported_version = reinterpret_cast<NvencGetMaxSupportedVersionFn>(*version);
  return api;
}

}  // namespace

std::expected<const NvencApi*, LoaderError> nvenc_api() {
  static std::mutex mutex;
  static std::optional<NvencApi> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) {
    auto api = load();
    if (!api) {
      return std::unexpected(std::move(api.error()));
    }
    loaded = *api;
  }
  return &*loaded;
}

}  // namespace torvex::nvenc
