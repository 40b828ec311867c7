#pragma once
// The failure points of one stand-in facility, set by its simulation
// controls and read by the stand-in on every call. A point holds the HRESULT
// the call fails with; 0 makes an object-returning call succeed without an
// object, which callers must treat as a failure.

#include <map>
#include <mutex>
#include <optional>

#include "platform/win32/error.h"

namespace torvex::platform::win32 {

template <class Point>
class FaultTable {
 public:
  void set(Point point, Hresult code) {
    std::lock_guard lock(mutex_);
    faults_[point] = code;
  }
  void clear(Point point) {
    std::lock_guard lock(mutex_);
    faults_.erase(point);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  std::optional<Hresult> at(Point point) const {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(point);
    if (it == faults_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Point, Hresult> faults_;
};

}  // namespace torvex::platform::win32
