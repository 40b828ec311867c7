#pragma once
// Absolute-URL parsing and serialisation after the WHATWG URL Standard, as far
// as deep links need it: every scheme is parsed the way the standard parses
// non-special schemes (opaque host, no case folding beyond the scheme), which
// is exact for "torvex:" links. Special schemes additionally need a host.

#include <optional>
#include <string>
#include <string_view>

namespace torvex::deep_links {

/// The serialisation of `input` parsed as an absolute URL without a base, or
/// none when it is not a valid absolute URL.
std::optional<std::string> serialize_absolute_url(std::string_view input);

}  // namespace torvex::deep_links
