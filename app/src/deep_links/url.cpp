/*
 * Splits an absolute URL into scheme, authority, path, query and fragment, percent-encodes the
 * parts by their own rules, and then either joins them again or hands out the path alone. Both
 * public functions run parse_absolute() and differ in its flag: serialize_absolute_url() passes
 * false, absolute_url_path() passes true to turn on the path rules of special schemes. The parser
 * consumes one view from the front, after fragment and query have been cut from its end, so its
 * steps depend on their order. A refused part ends the parse with an empty optional.
 */
#include "app/src/deep_links/url.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace torvex::deep_links {
namespace {

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both. The neighbours
// stay out: '@' becomes '`', just below 'a', and '[' becomes '{', just above 'z'.
bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { C0Control, Fragment, Query, Path, Userinfo };

// '%' is in none of these sets, so an escape already in the input passes through as it is: "%20"
// stays "%20" and does not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and everything past '~'
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

// Lists only some of the control bytes. Others, such as 0x01, are not refused in an opaque host;
// parse_host() encodes them, here to "%01".
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((static_cast<unsigned char>(a[i]) | 0x20) != (static_cast<unsigned char>(b[i]) | 0x20)) {
      return false;
    }
  }
  return true;
}

// An escaped dot counts as a dot, with the hex letter in either case, so "/a/%2E%2e/b" resolves to
// "/b" just as "/a/../b" does.
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Opaque host of a non-special URL: no forbidden byte, percent-encoded with
// the C0-control set. A bracketed IPv6 address is kept as written when it
// holds only hex digits, colons and dots.
std::optional<std::string> parse_host(std::string_view host) {
  std::string out;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    for (char ch : host.substr(1, host.size() - 2)) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == ':' || c == '.')) {
        return std::nullopt;
      }
    }
    out.assign(host);
    return out;
  }
  // This test must stay ahead of the encoding: the C0-control set leaves a space or '<' alone, so
  // such a byte would reach the output unescaped. An empty host passes and gives an empty string.
  for (char ch : host) {
    if (forbidden_host_byte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  append_encoded(out, host, EncodeSet::C0Control);
  return out;
}

// The parts of an absolute URL. `special` turns on the rules of the special
// schemes that a path needs: "\" counts as "/", slashes after the scheme are
// skipped, the host must be a domain and the path is never empty.
struct Parsed {
  std::string scheme;
  std::optional<std::string> host;  // with userinfo and port, serialised
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// A special scheme's host: percent-decoded, no forbidden domain byte.
bool valid_domain(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return parse_host(host).has_value();
  // Decodes once and judges the result: "%2F" is refused as '/', and "%2541" becomes "%41", whose
  // '%' is refused too. The decoded text serves this test alone; the stored host comes from
  // parse_host().
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto hex = [](char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    if (host[i] == '%' && i + 2 < host.size() && hex(host[i + 1]) && hex(host[i + 2])) {
      decoded.push_back(
          static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(host[i]);
    }
  }
  for (char c : decoded) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<Parsed> parse_absolute(std::string_view raw, bool special_rules) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The views below point into this local string, so Parsed must hold strings of its own and no
  // view may leave the function.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;

  // Scheme.
  if (rest.empty() || !is_alpha(static_cast<unsigned char>(rest.front()))) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    const auto c = static_cast<unsigned char>(rest[colon]);
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    ++colon;
  }
  if (colon == rest.size()) return std::nullopt;  // relative: no base to resolve against
  Parsed out;
  for (char c : rest.substr(0, colon)) {
    out.scheme.push_back(
        static_cast<char>(is_alpha(static_cast<unsigned char>(c)) ? (c | 0x20) : c));
  }
  rest.remove_prefix(colon + 1);
  const bool special = is_special(out.scheme);
  const bool backslash = special_rules && special;
  auto is_slash = [backslash](char c) { return c == '/' || (backslash && c == '\\'); };

  // Fragment and query cut the rest first: '#' ends everything before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment.emplace();
    append_encoded(*out.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  // Searches only what stood before '#', so a '?' inside the fragment stays there: "#frag?x" sets
  // no query.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query.emplace();
    append_encoded(*out.query, rest.substr(q + 1), EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  bool has_authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
  if (backslash && out.scheme != "file") {
    // Any run of slashes after a special scheme leads to the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (has_authority) {
    rest.remove_prefix(2);
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    std::string authority_prefix;
    // The last '@' ends the credentials, so earlier ones belong to them: "a@b@host" has the user
    // "a@b", written "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      std::string_view user = userinfo;
      std::optional<std::string_view> password;
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        user = userinfo.substr(0, c);
        password = userinfo.substr(c + 1);
      }
      if (authority.empty()) return std::nullopt;  // credentials without a host
      append_encoded(authority_prefix, user, EncodeSet::Userinfo);
      // An empty password loses its colon, so "user:@host" comes out as "user@host".
      if (password && !password->empty()) {
        authority_prefix.push_back(':');
        append_encoded(authority_prefix, *password, EncodeSet::Userinfo);
      }
      if (!authority_prefix.empty()) authority_prefix.push_back('@');
    }
    std::string_view host_text = authority;
    std::string port_text;
    // A colon separates the port only when it follows the closing bracket. In "[::1]:5" the
    // bracket is at 4 and the last colon at 5, so the port is "5"; in "[::1]" the last colon is at
    // 2 and there is no port.
    const std::size_t bracket_end = authority.rfind(']');
    if (auto c = authority.rfind(':');
        c != std::string_view::npos && (bracket_end == std::string_view::npos || c > bracket_end)) {
      host_text = authority.substr(0, c);
      std::string_view port = authority.substr(c + 1);
      std::uint32_t value = 0;
      for (char ch : port) {
        if (!is_digit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        // Testing after each digit keeps the value at 65535 or less before the next
        // multiplication, so 32 bits cannot overflow however long the port is.
        if (value > 65535) return std::nullopt;
      }
      // Formatting the number drops leading zeros, so ":080" becomes ":80"; a lone ':' leaves no
      // port.
      if (!port.empty()) port_text = fmt::format(":{}", value);
    }
    if (!port_text.empty() && host_text.empty()) return std::nullopt;
    if (backslash && out.scheme != "file" && !valid_domain(host_text)) return std::nullopt;
    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    out.host = authority_prefix + *host + port_text;
  }
  if (special && (!out.host || out.host->empty()) && out.scheme != "file") return std::nullopt;

  // Path: a list of segments after an authority or a leading '/', opaque otherwise.
  if (!rest.empty() && is_slash(rest.front())) {
    std::vector<std::string> segments;
    rest.remove_prefix(1);
    while (true) {
      std::size_t slash = 0;
      while (slash < rest.size() && !is_slash(rest[slash])) ++slash;
      const bool last = slash == rest.size();
      const std::string_view seg = rest.substr(0, slash);
      if (double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which becomes the closing slash:
        // "/a/.." pops "a", adds "" and is written "/".
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        append_encoded(encoded, seg, EncodeSet::Path);
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      rest.remove_prefix(slash + 1);
    }
    // Without a host, a path that begins with an empty segment would be written "//x" and read
    // back as an authority. For "/.//x" the dot is dropped, the segments are "" and "x", and the
    // prefix restores "/.//x".
    if (!out.host && segments.size() > 1 && segments.front().empty()) out.path = "/.";
    for (const auto& seg : segments) out.path += "/" + seg;
  } else if (!out.host) {
    // An opaque path is kept whole: dot segments are not resolved and a space inside it is not
    // encoded.
    append_encoded(out.path, rest, EncodeSet::C0Control);
  }
  if (backslash && out.path.empty()) out.path = "/";
  return out;
}

}  // namespace

std::optional<std::string> serialize_absolute_url(std::string_view raw) {
  auto parsed = parse_absolute(raw, false);
  if (!parsed) return std::nullopt;
  std::string out = parsed->scheme + ":";
  if (parsed->host) out += "//" + *parsed->host;
  out += parsed->path;
  if (parsed->query) out += "?" + *parsed->query;
  if (parsed->fragment) out += "#" + *parsed->fragment;
  return out;
}

// Host, query and fragment are parsed and then discarded, but a bad host or port still makes the
// result empty. An https URL without a path gives "/".
std::optional<std::string> absolute_url_path(std::string_view input) {
  auto parsed = parse_absolute(input, true);
  if (!parsed) return std::nullopt;
  return std::move(parsed->path);
}

}  // namespace torvex::deep_links
