#pragma once
// Absolute-URL parsing and serialisation after the WHATWG URL Standard, as far
// as deep links need it: every scheme is parsed the way the standard parses
// non-special schemes (opaque host, no case folding beyond the scheme), which
// is exact for "torvex:" links. Special schemes additionally need a host;
// only the path reader applies their path rules.

#include <optional>
#include <string>
#include <string_view>

namespace torvex::deep_links {

/// The serialisation of `input` parsed as an absolute URL without a base, or
/// none when it is not a valid absolute URL.
std::optional<std::string> serialize_absolute_url(std::string_view input);

/// The path of `input` parsed as an absolute URL without a base, in its
/// normalised, percent-encoded form, with the special schemes' path rules
/// ("\" as "/", dot segments, never empty); none when it does not parse.
std::optional<std::string> absolute_url_path(std::string_view input);

}  // namespace torvex::deep_links
