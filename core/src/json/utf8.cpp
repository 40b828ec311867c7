/*
 * Walks the text by ASCII bytes and whole multi-byte sequences, stopping at the first malformed
 * one; empty text counts as valid.
 */
#include "core/src/json/utf8.h"

namespace torvex::json {

bool is_valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace torvex::json
