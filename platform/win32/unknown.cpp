/*
 * Creates a marshaler for a non-null outer object unless a failure is scripted. The script lives
 * in two atomics, written by the sim setter and read at creation.
 */
#include "platform/win32/unknown.h"

#include <atomic>

namespace torvex::platform::win32 {
namespace {

std::atomic<bool> marshaler_fails{false};
std::atomic<Hresult> marshaler_code{kEFail};

}  // namespace

std::expected<std::shared_ptr<FreeThreadedMarshaler>, Error> co_create_free_threaded_marshaler(
    Unknown* outer) {
  if (outer == nullptr) return std::unexpected(Error{kEPointer});
  if (marshaler_fails.load()) return std::unexpected(Error{marshaler_code.load()});
  return std::make_shared<FreeThreadedMarshaler>(outer);
}

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

void fail_free_threaded_marshaler(std::optional<platform::win32::Hresult> code) {
  // Stored before the flag, so a creation that sees the flag newly raised also sees its code.
  if (code) platform::win32::marshaler_code.store(*code);
  platform::win32::marshaler_fails.store(code.has_value());
}

}  // namespace torvex::platform::sim::win32
