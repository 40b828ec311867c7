#pragma once
// Dynamic-library loader stand-in (LoadLibraryW, LoadLibraryExW,
// GetProcAddress, FreeLibrary) over dlopen/dlsym/dlclose.
//
// A bare library name is looked up only in the runtime folder (the stand-in
// of the system folder), by absolute path: never in the working folder or on
// a search path, where anyone could plant a library of a vendor runtime's
// name that would then run inside the recorder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/win32/error.h"

namespace torvex::platform::dynlib {

using win32::Error;

/// An HMODULE. Null is never a loaded module.
using ModuleHandle = void*;

/// Loads `name` (UTF-16, up to its first 0): a bare file name from the
/// runtime folder, or an absolute path as given. ERROR_MOD_NOT_FOUND when
/// there is no such file (or a relative path is given), ERROR_BAD_EXE_FORMAT
/// when it is not a loadable library.
std::expected<ModuleHandle, Error> load_library(std::u16string_view name);
/// The same; the search flags cannot widen the search, so they are ignored.
std::expected<ModuleHandle, Error> load_library_ex(std::u16string_view name, std::uint32_t flags);

/// The exported entry `name`; ERROR_PROC_NOT_FOUND when absent.
std::expected<void*, Error> get_proc_address(ModuleHandle module, std::string_view name);

/// Gives back one load of the module.
std::expected<void, Error> free_library(ModuleHandle module);

/// The folder bare names resolve in: the build setting, or the test override.
std::filesystem::path runtime_folder();

inline constexpr std::uint32_t kErrorBadExeFormat = 193;

}  // namespace torvex::platform::dynlib
