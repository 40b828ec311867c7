#include "app/src/deep_links/url.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace torvex::deep_links {
namespace {

bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

enum class EncodeSet { C0Control, Fragment, Query, Path, Userinfo };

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
  for (char ch : host) {
    if (forbidden_host_byte(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  append_encoded(out, host, EncodeSet::C0Control);
  return out;
}

}  // namespace

std::optional<std::string> serialize_absolute_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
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
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    scheme.push_back(static_cast<char>(is_alpha(static_cast<unsigned char>(c)) ? (c | 0x20) : c));
  }
  rest.remove_prefix(colon + 1);
  const bool special = is_special(scheme);

  // Fragment and query cut the rest first: '#' ends everything before it.
  std::optional<std::string_view> fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string out = scheme + ":";
  std::optional<std::string> host;
  std::string authority_prefix;
  std::string port_text;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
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
      if (password && !password->empty()) {
        authority_prefix.push_back(':');
        append_encoded(authority_prefix, *password, EncodeSet::Userinfo);
      }
      if (!authority_prefix.empty()) authority_prefix.push_back('@');
    }
    std::string_view host_text = authority;
    const std::size_t bracket_end = authority.rfind(']');
    if (auto c = authority.rfind(':');
        c != std::string_view::npos && (bracket_end == std::string_view::npos || c > bracket_end)) {
      host_text = authority.substr(0, c);
      std::string_view port = authority.substr(c + 1);
      std::uint32_t value = 0;
      for (char ch : port) {
        if (!is_digit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        if (value > 65535) return std::nullopt;
      }
      if (!port.empty()) port_text = fmt::format(":{}", value);
    }
    if (!port_text.empty() && host_text.empty()) return std::nullopt;
    host = parse_host(host_text);
    if (!host) return std::nullopt;
  }
  if (special && (!host || host->empty()) && scheme != "file") return std::nullopt;

  // Path: a list of segments after an authority or a leading '/', opaque otherwise.
  std::string path;
  if (rest.starts_with('/')) {
    std::vector<std::string> segments;
    rest.remove_prefix(1);
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      if (double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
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
    if (!host && segments.size() > 1 && segments.front().empty()) path = "/.";
    for (const auto& seg : segments) path += "/" + seg;
  } else if (!host) {
    append_encoded(path, rest, EncodeSet::C0Control);
  }

  if (host) out += "//" + authority_prefix + *host + port_text;
  out += path;
  if (query) {
    out.push_back('?');
    append_encoded(out, *query, EncodeSet::Query);
  }
  if (fragment) {
    out.push_back('#');
    append_encoded(out, *fragment, EncodeSet::Fragment);
  }
  return out;
}

}  // namespace torvex::deep_links
