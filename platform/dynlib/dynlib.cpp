#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dynlib/sim.h"
#include "platform/win32/wide.h"

#ifndef TORVEX_RUNTIME_DIR
#error "TORVEX_RUNTIME_DIR must name the runtime folder"
#endif

namespace torvex::platform::dynlib {
namespace {

struct Controls {
  std::mutex mutex;
  std::optional<std::filesystem::path> folder;
  std::map<std::string, std::uint32_t> load_failures;
  std::map<std::string, std::uint32_t> entry_failures;
  std::optional<std::uint32_t> free_failure;
};

Controls& controls() {
  static Controls c;
  return c;
}

std::atomic<std::int64_t> g_open_loads{0};

std::unexpected<Error> win32_error(std::uint32_t code) {
  return std::unexpected(Error{win32::hresult_from_win32(code)});
}

}  // namespace

std::filesystem::path runtime_folder() {
  auto& c = controls();
  std::lock_guard lock(c.mutex);
  return c.folder.value_or(std::filesystem::path(TORVEX_RUNTIME_DIR));
}

std::expected<ModuleHandle, Error> load_library(std::u16string_view name) {
  std::string text = win32::from_wide(name);
  std::filesystem::path given(text);
  if (text.empty()) {
    return win32_error(win32::kErrorModNotFound);
  }
  std::filesystem::path resolved;
  if (given.is_absolute()) {
    resolved = given;
  } else if (text.find_first_of("/\\") == std::string::npos) {
    resolved = runtime_folder() / given;
  } else {
    return win32_error(win32::kErrorModNotFound);
  }
  {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    if (auto it = c.load_failures.find(resolved.filename().string()); it != c.load_failures.end()) {
      return win32_error(it->second);
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(resolved, ec)) {
    return win32_error(win32::kErrorModNotFound);
  }
  void* handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return win32_error(kErrorBadExeFormat);
  }
  g_open_loads.fetch_add(1);
  return handle;
}

std::expected<ModuleHandle, Error> load_library_ex(std::u16string_view name,
                                                   std::uint32_t /*flags*/) {
  return load_library(name);
}

std::expected<void*, Error> get_proc_address(ModuleHandle module, std::string_view name) {
  if (module == nullptr) {
    return win32_error(6);  // ERROR_INVALID_HANDLE
  }
  std::string entry(name);
  {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    if (auto it = c.entry_failures.find(entry); it != c.entry_failures.end()) {
      return win32_error(it->second);
    }
  }
  void* address = dlsym(module, entry.c_str());
  if (address == nullptr) {
    return win32_error(win32::kErrorProcNotFound);
  }
  return address;
}

std::expected<void, Error> free_library(ModuleHandle module) {
  if (module == nullptr) {
    return win32_error(6);
  }
  {
    auto& c = controls();
    std::lock_guard lock(c.mutex);
    if (c.free_failure) {
      return win32_error(*c.free_failure);
    }
  }
  dlclose(module);
  g_open_loads.fetch_sub(1);
  return {};
}

}  // namespace torvex::platform::dynlib

namespace torvex::platform::sim::dynlib {

void set_runtime_folder(std::optional<std::filesystem::path> folder) {
  auto& c = platform::dynlib::controls();
  std::lock_guard lock(c.mutex);
  c.folder = std::move(folder);
}

void fail_load(const std::string& file_name, std::uint32_t code) {
  auto& c = platform::dynlib::controls();
  std::lock_guard lock(c.mutex);
  c.load_failures[file_name] = code;
}

void fail_entry(const std::string& entry, std::uint32_t code) {
  auto& c = platform::dynlib::controls();
  std::lock_guard lock(c.mutex);
  c.entry_failures[entry] = code;
}

void fail_free(std::optional<std::uint32_t> code) {
  auto& c = platform::dynlib::controls();
  std::lock_guard lock(c.mutex);
  c.free_failure = code;
}

std::int64_t open_loads() { return platform::dynlib::g_open_loads.load(); }

void reset() {
  auto& c = platform::dynlib::controls();
  std::lock_guard lock(c.mutex);
  c.folder.reset();
  c.load_failures.clear();
  c.entry_failures.clear();
  c.free_failure.reset();
}

}  // namespace torvex::platform::sim::dynlib
