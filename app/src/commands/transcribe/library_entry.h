#pragma once
// Shared by the loaders of the caption engine libraries: one entry point
// resolved by name, or "the <kind> library has no <name>: <loader text>".

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/dynlib/dynlib.h"

namespace torvex::commands::transcribe {

template <typename F>
bool resolve_library_entry(void* module, std::string_view kind, const char* name, F& out,
                           std::string& error) {
  auto entry = platform::dynlib::get_proc_address(module, name);
  if (!entry) {
    error = fmt::format("the {} library has no {}: {}", kind, name, entry.error().text());
    return false;
  }
  out = reinterpret_cast<F>(*entry);
  return true;
}

}  // namespace torvex::commands::transcribe
