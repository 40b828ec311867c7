/*
 * Writes the upload intent body and converts `RequiredHeader` to and from its two-element array
 * form, which the field tables cannot describe because it has no keys.
 */
#include "app/src/records/cloud_clips.h"

#include <fmt/format.h>

namespace torvex::records {

std::string request_body(const UploadIntentRequest& request) { return *json::to_text(request); }

}  // namespace torvex::records

namespace torvex::json {

Result<void> Codec<records::RequiredHeader>::read(Reader& r, records::RequiredHeader& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return invalid_type(r, "a tuple of size 2");
  if (auto res = r.enter_array(); !res) return res;
  // Wire order: element 0 is the name, element 1 the value. A failure on the second leaves
  // `out.name` already filled, so discard `out` on error.
  std::string* parts[] = {&out.name, &out.value};
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // `i` is the number of elements read so far, so `["a"]` reports invalid length 1.
    if (!*more) return fail(fmt::format("invalid length {}, expected a tuple of size 2", i));
    if (auto res = Codec<std::string>::read(r, *parts[i]); !res) return res;
  }
  // Closes the array after the two strings have been read.
  return r.end_fixed_array(2);
}

void Codec<records::RequiredHeader>::write(Writer& w, const records::RequiredHeader& v) {
  w.begin_array();
  w.string_value(v.name);
  w.string_value(v.value);
  w.end_array();
}

}  // namespace torvex::json
