/*
 * Keeps the mode in a thread-local variable, so each thread starts at 0 and can restore its
 * earlier mode from the value the setter returns.
 */
#include "platform/win32/error_mode.h"

#include <utility>

namespace torvex::platform::win32 {
namespace {

thread_local std::uint32_t t_mode = 0;

}  // namespace

std::uint32_t set_thread_error_mode(std::uint32_t mode) { return std::exchange(t_mode, mode); }

std::uint32_t thread_error_mode() { return t_mode; }

}  // namespace torvex::platform::win32
