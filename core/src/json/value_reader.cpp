/*
 * Walks a Value tree through the Reader calls. next_ is the pending value and take() consumes it;
 * entering a container pushes a Frame, whose cursor next_element or next_key advances, setting
 * next_ again or popping the frame at the end. The typed reads do not check the kind: std::get
 * throws on a mismatch, so callers peek first.
 */
#include "core/src/json/value_reader.h"

#include <cassert>

#include <fmt/format.h>

namespace torvex::json {

// Needs a pending value: next_ is dereferenced unchecked, and a second take in a row would find it
// null.
const Value& ValueReader::take() {
  const Value* v = next_;
  next_ = nullptr;
  return *v;
}

Result<Kind> ValueReader::peek() {
  // Callers peek only once a value is pending.
  assert(next_ != nullptr);
  return next_->kind();
}

std::unexpected<std::string> ValueReader::fail_at_next(std::string message) {
  return fail(std::move(message));
}

Result<void> ValueReader::read_null() {
  take();
  return {};
}

Result<bool> ValueReader::read_bool() { return take().as_bool(); }

Result<Number> ValueReader::read_number() { return take().as_number(); }

Result<std::string> ValueReader::read_string() { return take().as_string(); }

Result<void> ValueReader::enter_array() {
  stack_.push_back({&take(), 0, {}});
  return {};
}

Result<bool> ValueReader::next_element() {
  Frame& f = stack_.back();
  const auto& arr = f.container->as_array();
  if (f.index < arr.size()) {
    next_ = &arr[f.index++];
    return true;
  }
  stack_.pop_back();
  return false;
}

// For callers that stop before next_element returns false, since that already pops the frame. The
// frame's index tells how many were taken: 2 of 3 fails with "invalid length 3".
Result<void> ValueReader::end_fixed_array(std::size_t) {
  // Copied, because pop_back destroys the element.
  const Frame f = stack_.back();
  stack_.pop_back();
  const auto size = f.container->as_array().size();
  if (f.index < size) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", size));
  }
  return {};
}

Result<void> ValueReader::enter_object() {
  const Value& obj = take();
  stack_.push_back({&obj, 0, obj.as_object().begin()});
  return {};
}

Result<std::optional<std::string>> ValueReader::next_key() {
  Frame& f = stack_.back();
  if (f.it != f.container->as_object().end()) {
    std::optional<std::string> key(f.it->first);
    // The pending value is set before the iterator moves on, so it belongs to the key returned.
    next_ = &f.it->second;
    ++f.it;
    return key;
  }
  stack_.pop_back();
  return std::optional<std::string>();
}

// Returns the single key and leaves its value pending. No frame is pushed, which is why
// leave_enum_object has nothing to pop.
Result<std::string> ValueReader::enter_enum_object() {
  const Value& obj = take();
  const auto& o = obj.as_object();
  if (o.size() != 1) return fail("invalid value: map, expected map with a single key");
  next_ = &o.begin()->second;
  return o.begin()->first;
}

Result<void> ValueReader::leave_enum_object() { return {}; }

Result<void> ValueReader::skip() {
  take();
  return {};
}

Result<std::string> ValueReader::unexpected() { return describe(take()); }

}  // namespace torvex::json
