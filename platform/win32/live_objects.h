#pragma once
// Every object of the graphics and media stand-ins counts itself while it
// lives, so tests can check that a failure path released all it obtained.

#include <cstdint>

namespace torvex::platform::win32 {

/// Base of the stand-in objects: counted from construction to destruction.
class LiveObject {
 protected:
  LiveObject();
  LiveObject(const LiveObject&);
  LiveObject& operator=(const LiveObject&) = default;
  ~LiveObject();
};

/// Stand-in objects alive in the process right now.
std::int64_t live_object_count();

}  // namespace torvex::platform::win32
