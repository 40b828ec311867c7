/*
 * Lets code written against Reader consume a Value tree directly. The reader holds pointers and
 * iterators into that tree and copies only what it returns, so the tree must outlive it and stay
 * unchanged while it is read.
 */
#pragma once
// Reader over an already parsed value. Object keys come in ascending byte
// order; no key can appear twice.

#include <cstddef>
#include <vector>

#include "core/src/json/reader.h"

namespace torvex::json {

class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root) : next_(&root) {}

  bool from_text() const override { return false; }
  Result<Kind> peek() override;
  Result<void> read_null() override;
  Result<bool> read_bool() override;
  Result<Number> read_number() override;
  Result<std::string> read_string() override;
  Result<void> enter_array() override;
  Result<bool> next_element() override;
  Result<void> end_fixed_array(std::size_t consumed) override;
  Result<void> enter_object() override;
  Result<std::optional<std::string>> next_key() override;
  Result<std::string> enter_enum_object() override;
  Result<void> leave_enum_object() override;
  Result<void> skip() override;
  Result<std::string> unexpected() override;
  std::unexpected<std::string> fail_at_next(std::string message) override;

 private:
  // One open container: arrays advance index, objects advance it, and the other cursor stays
  // unused.
  struct Frame {
    const Value* container;
    std::size_t index;
    Value::Object::const_iterator it;
  };
  const Value& take();

  // The value the next read consumes; null once taken, until a container call offers another.
  const Value* next_;
  std::vector<Frame> stack_;
};

}  // namespace torvex::json
