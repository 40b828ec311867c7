#pragma once
// The COM object identity the delegate objects implement, the interface ids
// they answer, and CoCreateFreeThreadedMarshaler.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/win32/error.h"
#include "platform/win32/guid.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::win32 {

inline constexpr Guid kIidIUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidIMarshal{
    0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid kIidIAgileObject{
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

/// IUnknown.
class Unknown {
 public:
  virtual Hresult query_interface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t add_ref() = 0;
  virtual std::uint32_t release() = 0;

 protected:
  ~Unknown() = default;
};

/// The free-threaded marshaler aggregated by an agile object; it answers
/// IMarshal for its outer object.
class FreeThreadedMarshaler : public LiveObject {
 public:
  explicit FreeThreadedMarshaler(Unknown* outer) : outer_(outer) {}
  Unknown* outer() const { return outer_; }

 private:
  Unknown* outer_;
};

/// CoCreateFreeThreadedMarshaler.
std::expected<std::shared_ptr<FreeThreadedMarshaler>, Error> co_create_free_threaded_marshaler(
    Unknown* outer);

}  // namespace torvex::platform::win32

namespace torvex::platform::sim::win32 {

/// CoCreateFreeThreadedMarshaler fails with `code` while set.
void fail_free_threaded_marshaler(std::optional<platform::win32::Hresult> code);

}  // namespace torvex::platform::sim::win32
