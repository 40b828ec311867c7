#pragma once
// Pull reader over JSON text. Reads records straight from the text (keys in
// text order, duplicates visible) and parses whole values into the DOM.
// Nesting is limited to 128 arrays or objects.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/src/json/reader.h"

namespace torvex::json {

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  bool from_text() const override { return true; }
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
  std::unexpected<std::string> fail_at_next(std::string message) override {
    skip_ws();
    return fail_here(std::move(message));
  }

  /// Parses the next value into the DOM.
  Result<Value> parse_value();
  /// Only white space may follow the value.
  Result<void> finish();

  /// " at line L column C" for the current position.
  std::string position_suffix() const;

 private:
  static constexpr int kMaxDepth = 128;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  // Fails with `message`, counting the offending byte as read.
  std::unexpected<std::string> fail_here(std::string message);
  Result<void> expect_ident(std::string_view rest);
  // Moves past plain string text: up to a quote, backslash, control
  // character, invalid UTF-8 or the end.
  void scan_plain();
  Result<void> parse_string_into(std::string& out);
  Result<void> parse_escape(std::string& out);
  Result<Number> parse_number();
  Result<void> push_depth();
  Result<void> parse_value_into(Value& out);
  Result<void> skip_string();

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  bool first_[kMaxDepth + 2] = {};
  std::string scratch_;  // strings with escapes are gathered here
};

/// Parses JSON text into a value; failures carry the position suffix.
Result<Value> parse(std::string_view text);

}  // namespace torvex::json
