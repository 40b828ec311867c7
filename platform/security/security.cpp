/*
 * Converts SIDs and security descriptors between their binary layout and SDDL text, and reads
 * single fields out of binary descriptors. Parsing descends from the descriptor to its DACL,
 * entries, rights and SIDs, and each level returns bytes that its caller appends. Printing goes
 * back through the bounds-checked readers and looks names up in the same constant tables. The
 * descriptor, ACL and ACE readers return views into the caller's bytes, so that buffer must
 * outlive them. The small integer and text helpers index without checks and rely on a length check
 * made before them. There is no mutable shared state.
 */
#include "platform/security/security.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace torvex::platform::security {
namespace {

// One revision byte, one padding byte, two control bytes, then four 32-bit offsets: owner at 4,
// group at 8, SACL at 12 and DACL at 16.
constexpr std::size_t kDescriptorHeader = 20;
// Revision and padding bytes, a 16-bit total size at 2, a 16-bit entry count at 4 and two more
// padding bytes.
constexpr std::size_t kAclHeader = 8;

// Reads little-endian without a bounds check; the caller must have established that at + 1 lies
// within the view.
std::uint16_t le16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(ByteView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place, so the vector must already reach at + 4; put32 is the variant
// that grows it.
void set32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Read in both directions: parse_sid_text expands the alias and sid_sddl shortens to it. "WD" is
// Everyone here but a single access bit in kRightBits; the position of the field in the entry
// tells them apart.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSidAliases{{
    {"SY", kLocalSystemSid},
    {"BA", kAdministratorsSid},
    {"BU", kUsersSid},
    {"WD", kEveryoneSid},
    {"AU", kAuthenticatedUsersSid},
}};

// Exact masks that have a name of their own; tried before the single bits.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kRightAliases{{
    {"FA", 0x001F01FF},
    {"FR", 0x00120089},
    {"FW", 0x00120116},
    {"FX", 0x001200A0},
    {"KA", 0x000F003F},
    {"KR", 0x00020019},
    {"KW", 0x00020006},
    {"KX", 0x00020019},
}};
// The bits are distinct, so rights_sddl can strip them from a mask one at a time and see what has
// no name. The table order is the order in which the names are printed.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 17> kRightBits{{
    {"GA", 0x10000000},
    {"GR", 0x80000000},
    {"GW", 0x40000000},
    {"GX", 0x20000000},
    {"RC", 0x00020000},
    {"SD", 0x00010000},
    {"WD", 0x00040000},
    {"WO", 0x00080000},
    {"CC", 0x00000001},
    {"DC", 0x00000002},
    {"LC", 0x00000004},
    {"SW", 0x00000008},
    {"RP", 0x00000010},
    {"WP", 0x00000020},
    {"DT", 0x00000040},
    {"LO", 0x00000080},
    {"CR", 0x00000100},
}};
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> kAceFlags{{
    {"OI", kObjectInheritAce},
    {"CI", kContainerInheritAce},
    {"NP", kNoPropagateInheritAce},
    {"IO", kInheritOnlyAce},
    {"ID", kInheritedAce},
}};
// Holds the entry types that have a text form here. An entry of another type, such as a callback
// ACE, can be read with get_ace but makes security_descriptor_to_sddl fail.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kAceTypes{{
    {"A", kAccessAllowedAceType},
    {"D", kAccessDeniedAceType},
    {"OA", kAccessAllowedObjectAceType},
    {"OD", kAccessDeniedObjectAceType},
}};

// Returns the unexpected wrapper rather than an expected, so the same call can be returned from
// functions with different value types.
std::unexpected<Error> fail(std::uint32_t code) { return std::unexpected(win32_error(code)); }

// Succeeds when the whole text is one number that fits T. from_chars takes no blanks, plus sign or
// "0x" prefix, so callers strip the prefix first, and the end check refuses trailing characters
// such as "12x".
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::optional<Bytes> parse_sid_text(std::string_view text) {
  for (const auto& [alias, full] : kSidAliases) {
    // Recurses one level at most, because the full strings in the table are not aliases
    // themselves.
    if (text == alias) return parse_sid_text(full);
  }
  if (!text.starts_with("S-1-")) return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  // Cuts at each dash, so "5-32-544" gives 5, 32 and 544. Doubled or trailing dashes give empty
  // parts, which parse_number refuses below.
  while (true) {
    auto dash = text.find('-');
    parts.push_back(text.substr(0, dash));
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // One authority plus at most 15 sub-authorities, the limit sid_length also applies. It also
  // keeps the count within its byte.
  if (parts.size() > 16) return std::nullopt;
  std::uint64_t authority = 0;
  if (parts[0].starts_with("0x") || parts[0].starts_with("0X")) {
    if (!parse_number(parts[0].substr(2), authority, 16)) return std::nullopt;
  } else if (!parse_number(parts[0], authority)) {
    return std::nullopt;
  }
  // The authority has six bytes in a SID; a larger value would lose its top bits in the loop
  // below.
  if (authority >> 48) return std::nullopt;
  Bytes sid{1, static_cast<std::uint8_t>(parts.size() - 1)};
  // The authority is stored big-endian but the sub-authorities little-endian. S-1-5-32-544 becomes
  // 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00.
  for (int i = 5; i >= 0; --i) sid.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::uint32_t sub = 0;
    if (!parse_number(parts[i], sub)) return std::nullopt;
    put32(sid, sub);
  }
  return sid;
}

// Needs bytes that sid_length has accepted, since the sub-authority count in byte 1 drives the
// reads. Bytes after the SID are ignored.
std::string sid_text(ByteView sid) {
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
  // An authority that needs more than 32 bits is printed as twelve hex digits; parse_sid_text
  // accepts both forms.
  std::string out =
      authority >> 32 ? fmt::format("S-1-0x{:012X}", authority) : fmt::format("S-1-{}", authority);
  for (std::size_t i = 0; i < sid[1]; ++i) out += fmt::format("-{}", le32(sid, 8 + 4 * i));
  return out;
}

std::string sid_sddl(ByteView sid) {
  std::string text = sid_text(sid);
  for (const auto& [alias, full] : kSidAliases) {
    if (text == full) return std::string(alias);
  }
  return text;
}

// Takes either one hex number or a run of two-letter names that are ORed together, not a mixture.
// "FRFW" gives 0x00120089 | 0x00120116 = 0x0012019F. Empty text is accepted as a zero mask.
std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t mask = 0;
    if (!parse_number(text.substr(2), mask, 16)) return std::nullopt;
    return mask;
  }
  std::uint32_t mask = 0;
  while (!text.empty()) {
    if (text.size() < 2) return std::nullopt;
    const auto word = text.substr(0, 2);
    std::optional<std::uint32_t> bits;
    for (const auto& [name, value] : kRightAliases) {
      if (word == name) bits = value;
    }
    for (const auto& [name, value] : kRightBits) {
      if (word == name) bits = value;
    }
    if (!bits) return std::nullopt;
    mask |= *bits;
    text.remove_prefix(2);
  }
  return mask;
}

// Prefers one alias for the exact mask, then a run of single-bit names, then hex. 0x001F01FF
// prints as "FA" and 0x00030000 as "RCSD".
std::string rights_sddl(std::uint32_t mask) {
  for (const auto& [name, value] : kRightAliases) {
    // KR and KX share one value, so that mask is printed as "KR".
    if (mask == value && name != "KX") return std::string(name);
  }
  std::string named;
  std::uint32_t left = mask;
  for (const auto& [name, value] : kRightBits) {
    if (left & value) {
      named += name;
      left &= ~value;
    }
  }
  // One unnamed bit puts the whole mask in hex, so nothing is lost. For 0x1200a9 the names cover
  // all but 0x100000, and the result is "0x1200a9". Zero has no names and prints as "0x0" instead
  // of an empty field.
  if (left != 0 || mask == 0) return fmt::format("0x{:x}", mask);
  return named;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in the byte order of a GUID.
std::optional<std::array<std::uint8_t, 16>> parse_guid(std::string_view text) {
  // The length test comes first, so the fixed positions below can be indexed.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  auto hex = [&](std::size_t at, std::size_t len, std::uint64_t& out) {
    return parse_number(text.substr(at, len), out, 16);
  };
  std::uint64_t d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
  if (!hex(0, 8, d1) || !hex(9, 4, d2) || !hex(14, 4, d3) || !hex(19, 4, d4) || !hex(24, 12, d5)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> g{};
  // The first three groups are stored little-endian and the last two in text order, so a first
  // group of 00112233 is stored as 33 22 11 00. guid_text undoes the same mix.
  for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
  g[8] = static_cast<std::uint8_t>(d4 >> 8);
  g[9] = static_cast<std::uint8_t>(d4);
  for (int i = 0; i < 6; ++i) g[10 + i] = static_cast<std::uint8_t>(d5 >> (8 * (5 - i)));
  return g;
}

// Needs 16 bytes; the caller checks the entry's length before taking the view.
std::string guid_text(ByteView g) {
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     le32(g, 0), le16(g, 4), le16(g, 6), g[8], g[9], g[10], g[11], g[12], g[13],
                     g[14], g[15]);
}

// Keeps empty fields, which parse_ace counts on: "A;;FA;;;SY" gives six parts, three of them
// empty. Empty text gives one empty part. The parts point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Builds one binary entry from the text between the parentheses: type, flags, size, mask, then for
// object types a flags word and up to two GUIDs, and the SID last. (A;;FA;;;SY) takes 4 + 4 + 12 =
// 20 bytes.
std::optional<Bytes> parse_ace(std::string_view body) {
  const auto fields = split(body, ';');
  if (fields.size() != 6) return std::nullopt;
  std::optional<std::uint8_t> type;
  for (const auto& [name, value] : kAceTypes) {
    if (fields[0] == name) type = value;
  }
  if (!type) return std::nullopt;
  std::uint8_t flags = 0;
  // The length test in the body runs before the step, so remove_prefix(2) never goes past the end
  // of an odd-length field.
  for (std::string_view f = fields[1]; !f.empty(); f.remove_prefix(2)) {
    if (f.size() < 2) return std::nullopt;
    bool known = false;
    for (const auto& [name, value] : kAceFlags) {
      if (f.substr(0, 2) == name) {
        flags |= value;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  auto mask = parse_rights(fields[2]);
  auto sid = parse_sid_text(fields[5]);
  if (!mask || !sid) return std::nullopt;
  const bool object = *type == kAccessAllowedObjectAceType || *type == kAccessDeniedObjectAceType;
  // A plain entry has no room for GUIDs, so one given in its text is refused rather than dropped.
  if (!object && (!fields[3].empty() || !fields[4].empty())) return std::nullopt;
  Bytes ace{*type, flags, 0, 0};
  put32(ace, *mask);
  if (object) {
    std::uint32_t present = 0;
    // The GUIDs are collected apart because the word saying which are present precedes them in the
    // entry. That word is written even when it is zero, as ace_sid_offset expects it for object
    // types.
    Bytes guids;
    for (int i = 0; i < 2; ++i) {
      if (fields[3 + i].empty()) continue;
      auto g = parse_guid(fields[3 + i]);
      if (!g) return std::nullopt;
      present |= i == 0 ? kAceObjectTypePresent : kAceInheritedObjectTypePresent;
      guids.insert(guids.end(), g->begin(), g->end());
    }
    put32(ace, present);
    ace.insert(ace.end(), guids.begin(), guids.end());
  }
  ace.insert(ace.end(), sid->begin(), sid->end());
  // The size covers the whole entry, so it can be filled in only after the SID is appended.
  // get_ace steps from entry to entry by this value.
  ace[2] = static_cast<std::uint8_t>(ace.size());
  ace[3] = static_cast<std::uint8_t>(ace.size() >> 8);
  return ace;
}

// What parse_dacl hands to sddl_to_security_descriptor: the control bits to merge into the header,
// and the ACL to append.
struct ParsedDacl {
  std::uint16_t control = 0;
  std::optional<Bytes> acl;  // none: a null DACL
};

// Reads the flags up to the first parenthesis, then the entries. An empty body gives an ACL with
// no entries, which grants nobody access, whereas NO_ACCESS_CONTROL gives a null DACL, which
// restricts nobody. The two must stay distinct.
std::optional<ParsedDacl> parse_dacl(std::string_view text) {
  ParsedDacl out;
  out.control = kSeDaclPresent;
  while (!text.empty() && text.front() != '(') {
    // Compared with all the remaining text, so nothing may follow it. Flags read before it are
    // kept in the control bits.
    if (text == "NO_ACCESS_CONTROL") return out;
    if (text.starts_with("P")) {
      out.control |= kSeDaclProtected;
      text.remove_prefix(1);
    } else if (text.starts_with("AI")) {
      out.control |= kSeDaclAutoInherited;
      text.remove_prefix(2);
    } else if (text.starts_with("AR")) {
      out.control |= kSeDaclAutoInheritReq;
      text.remove_prefix(2);
    } else {
      return std::nullopt;
    }
  }
  // Eight header bytes with revision 2; size and count stay zero until the entries are in place.
  Bytes acl{2, 0, 0, 0, 0, 0, 0, 0};
  std::uint16_t count = 0;
  while (!text.empty()) {
    if (text.front() != '(') return std::nullopt;
    const auto close = text.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto ace = parse_ace(text.substr(1, close - 1));
    if (!ace || count == 0xFFFF) return std::nullopt;
    acl.insert(acl.end(), ace->begin(), ace->end());
    ++count;
    text.remove_prefix(close + 1);
  }
  // The header holds the size in 16 bits, so a larger ACL is refused before the casts below could
  // truncate it.
  if (acl.size() > 0xFFFF) return std::nullopt;
  acl[2] = static_cast<std::uint8_t>(acl.size());
  acl[3] = static_cast<std::uint8_t>(acl.size() >> 8);
  acl[4] = static_cast<std::uint8_t>(count);
  acl[5] = static_cast<std::uint8_t>(count >> 8);
  out.acl = std::move(acl);
  return out;
}

// The descriptor's four offsets, each checked to lie within the bytes.
std::expected<void, Error> check_header(ByteView d) {
  if (d.size() < kDescriptorHeader || d[0] != 1 || !(le16(d, 2) & kSeSelfRelative)) {
    return fail(kErrorInvalidSecurityDescr);
  }
  return {};
}

// Shared by owner (field 4) and group (field 8). A zero offset means the part is absent and is a
// success with no value; an offset inside the header or past the end is an error. The returned
// view is cut to the SID's own length.
std::expected<std::optional<ByteView>, Error> sid_at(ByteView d, std::size_t offset_field) {
  if (auto ok = check_header(d); !ok) return std::unexpected(ok.error());
  const std::uint32_t offset = le32(d, offset_field);
  if (offset == 0) return std::optional<ByteView>{};
  if (offset < kDescriptorHeader || offset >= d.size()) return fail(kErrorInvalidSecurityDescr);
  const auto rest = d.subspan(offset);
  const auto len = sid_length(rest);
  if (!len) return fail(kErrorInvalidSid);
  return std::optional<ByteView>{rest.first(*len)};
}

}  // namespace

std::string to_hex(ByteView bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Here `high` holds the first digit of a pair, or -1 between pairs. "0a FF" gives two bytes, while
// "0 a" fails because a blank is skipped only between pairs. Empty text gives an empty result.
std::optional<Bytes> from_hex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' && high < 0) continue;
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit is still waiting for its partner, so the number of digits was odd.
  if (high >= 0) return std::nullopt;
  return out;
}

Error win32_error(std::uint32_t code) { return Error{win32::hresult_from_win32(code)}; }

std::optional<std::size_t> sid_length(ByteView bytes) {
  // The size test comes first so that bytes 0 and 1 can be read.
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > 15) return std::nullopt;
  // The Administrators SID has two sub-authorities, so 8 + 4 * 2 = 16; the largest count, 15,
  // gives 68. Longer input is accepted, and callers use the result to cut off what follows.
  const std::size_t len = 8 + 4 * static_cast<std::size_t>(bytes[1]);
  if (bytes.size() < len) return std::nullopt;
  return len;
}

std::expected<Bytes, Error> string_sid_to_sid(std::string_view text) {
  auto sid = parse_sid_text(text);
  if (!sid || !sid_length(*sid)) return fail(kErrorInvalidSid);
  return std::move(*sid);
}

std::expected<std::string, Error> sid_to_string(ByteView sid) {
  const auto len = sid_length(sid);
  if (!len) return fail(kErrorInvalidSid);
  return sid_text(sid.first(*len));
}

// The length tests come first and keep memcmp within both views. Bytes after either SID do not
// affect the result.
bool equal_sid(ByteView a, ByteView b) {
  const auto la = sid_length(a);
  const auto lb = sid_length(b);
  return la && lb && *la == *lb && std::memcmp(a.data(), b.data(), *la) == 0;
}

// Parts may come in any order but each at most once; the output is laid out as owner, group, DACL
// regardless. A missing part keeps a zero offset, and empty text gives a bare header.
std::expected<Bytes, Error> sddl_to_security_descriptor(std::string_view sddl) {
  std::optional<Bytes> owner, group;
  std::optional<ParsedDacl> dacl;
  while (!sddl.empty()) {
    if (sddl.size() < 2 || sddl[1] != ':') return fail(kErrorInvalidParameter);
    const char part = sddl[0];
    sddl.remove_prefix(2);
    // No field of the subset holds a colon, so a part runs until the
    // letter before the next one.
    const auto colon = sddl.find(':');
    // A colon at the very start leaves no letter to name the next part, and colon - 1 below would
    // wrap.
    if (colon == 0) return fail(kErrorInvalidParameter);
    // In "O:BAD:(A;;FA;;;SY)" the text after "O:" has its colon at 3, so the body is the two
    // characters "BA" and "D:" is left for the next round.
    const std::size_t end = colon == std::string_view::npos ? sddl.size() : colon - 1;
    const auto body = sddl.substr(0, end);
    sddl.remove_prefix(end);
    if (part == 'O' || part == 'G') {
      auto& slot = part == 'O' ? owner : group;
      if (slot) return fail(kErrorInvalidParameter);
      slot = parse_sid_text(body);
      if (!slot) return fail(kErrorInvalidSid);
    } else if (part == 'D') {
      if (dacl) return fail(kErrorInvalidParameter);
      dacl = parse_dacl(body);
      if (!dacl) return fail(kErrorInvalidParameter);
    } else {
      return fail(kErrorInvalidParameter);
    }
  }
  Bytes d(kDescriptorHeader, 0);
  d[0] = 1;
  std::uint16_t control = kSeSelfRelative;
  // Records the current end as the part's offset before adding its bytes. With a 16-byte owner and
  // no group, the owner starts at 20 and the DACL at 36.
  auto append = [&](const Bytes& part, std::size_t offset_field) {
    set32(d, offset_field, static_cast<std::uint32_t>(d.size()));
    d.insert(d.end(), part.begin(), part.end());
  };
  if (owner) append(*owner, 4);
  if (group) append(*group, 8);
  if (dacl) {
    // Set even without an ACL: the present bit with a zero offset is how a null DACL is told from
    // a missing one.
    control |= dacl->control;
    if (dacl->acl) append(*dacl->acl, 16);
  }
  d[2] = static_cast<std::uint8_t>(control);
  d[3] = static_cast<std::uint8_t>(control >> 8);
  return d;
}

// Emits the requested parts in the order owner, group, DACL and leaves out those that are absent.
// One unreadable entry fails the whole call, so a partial DACL is never returned as text.
std::expected<std::string, Error> security_descriptor_to_sddl(ByteView descriptor,
                                                              std::uint32_t information) {
  std::string out;
  if (information & kOwnerSecurityInformation) {
    auto owner = get_security_descriptor_owner(descriptor);
    if (!owner) return std::unexpected(owner.error());
    if (*owner) out += "O:" + sid_sddl(**owner);
  }
  if (information & kGroupSecurityInformation) {
    auto group = sid_at(descriptor, 8);
    if (!group) return std::unexpected(group.error());
    if (*group) out += "G:" + sid_sddl(**group);
  }
  if (!(information & kDaclSecurityInformation)) return out;
  auto control = get_security_descriptor_control(descriptor);
  auto dacl = get_security_descriptor_dacl(descriptor);
  if (!control) return std::unexpected(control.error());
  if (!dacl) return std::unexpected(dacl.error());
  // An absent DACL produces no "D:" at all, unlike a null one, which is spelled out below.
  if (!dacl->present) return out;
  out += "D:";
  if (*control & kSeDaclProtected) out += "P";
  if (*control & kSeDaclAutoInheritReq) out += "AR";
  if (*control & kSeDaclAutoInherited) out += "AI";
  if (!dacl->acl) return out + "NO_ACCESS_CONTROL";
  for (std::uint32_t i = 0; i < ace_count(*dacl->acl); ++i) {
    auto ace = get_ace(*dacl->acl, i);
    if (!ace) return std::unexpected(ace.error());
    const auto view = read_ace(*ace);
    // Stays empty when the type has no SDDL name in the table, and the test below then rejects the
    // entry.
    std::string_view type;
    for (const auto& [name, value] : kAceTypes) {
      if (view.type == value) type = name;
    }
    const auto sid_offset = ace_sid_offset(*ace);
    // ace_sid_offset does not compare its result with the entry's size, so that is done here. It
    // also guarantees that the flags word and the GUIDs, which lie before the SID, can be read
    // below.
    if (type.empty() || !sid_offset || *sid_offset >= ace->size()) {
      return fail(kErrorInvalidAcl);
    }
    const auto sid = ace->subspan(*sid_offset);
    if (!sid_length(sid)) return fail(kErrorInvalidSid);
    std::string flags;
    for (const auto& [name, value] : kAceFlags) {
      if (view.flags & value) flags += name;
    }
    std::string object, inherited;
    // Plain entries have their SID at 8; a larger offset means an object entry, whose flags word
    // is at 8 and whose GUIDs start at 12.
    if (*sid_offset > 8) {
      const std::uint32_t present = le32(*ace, 8);
      std::size_t at = 12;
      if (present & kAceObjectTypePresent) {
        object = guid_text(ace->subspan(at, 16));
        // The inherited GUID follows the first one if that is present, at 28, and otherwise takes
        // its place at 12.
        at += 16;
      }
      if (present & kAceInheritedObjectTypePresent) inherited = guid_text(ace->subspan(at, 16));
    }
    out += fmt::format("({};{};{};{};{};{})", type, flags, rights_sddl(view.mask), object,
                       inherited, sid_sddl(sid));
  }
  return out;
}

std::expected<std::optional<ByteView>, Error> get_security_descriptor_owner(ByteView descriptor) {
  return sid_at(descriptor, 4);
}

std::expected<std::uint16_t, Error> get_security_descriptor_control(ByteView descriptor) {
  if (auto ok = check_header(descriptor); !ok) return std::unexpected(ok.error());
  return le16(descriptor, 2);
}

// Has three successful outcomes: not present, present without an ACL (null DACL), and present with
// a view of exactly the declared size. Entries are not checked here; get_ace does that as it
// walks.
std::expected<Dacl, Error> get_security_descriptor_dacl(ByteView d) {
  if (auto ok = check_header(d); !ok) return std::unexpected(ok.error());
  Dacl out;
  out.present = (le16(d, 2) & kSeDaclPresent) != 0;
  if (!out.present) return out;
  const std::uint32_t offset = le32(d, 16);
  if (offset == 0) return out;
  // The comparison with d.size() must come before the subtraction, which would otherwise wrap to a
  // huge value.
  if (offset < kDescriptorHeader || offset > d.size() || d.size() - offset < kAclHeader) {
    return fail(kErrorInvalidAcl);
  }
  const auto rest = d.subspan(offset);
  const std::uint16_t size = le16(rest, 2);
  if ((rest[0] != 2 && rest[0] != 4) || size < kAclHeader || size > rest.size()) {
    return fail(kErrorInvalidAcl);
  }
  out.acl = rest.first(size);
  return out;
}

// Returns the count as declared in the header; whether that many entries really fit is found out
// by get_ace.
std::uint16_t ace_count(ByteView acl) { return acl.size() < kAclHeader ? 0 : le16(acl, 4); }

std::expected<ByteView, Error> get_ace(ByteView acl, std::uint32_t index) {
  if (acl.size() < kAclHeader || index >= ace_count(acl)) return fail(kErrorInvalidParameter);
  // Honours the smaller of the view and the declared size, so a caller may pass a view longer than
  // the ACL.
  const std::size_t limit = std::min<std::size_t>(acl.size(), le16(acl, 2));
  std::size_t at = kAclHeader;
  // Walks from the first entry on each call, because entries vary in length. The index was checked
  // against the count, so the loop ends by returning or failing.
  for (std::uint32_t i = 0;; ++i) {
    if (limit < at + 4) return fail(kErrorInvalidAcl);
    const std::uint16_t size = le16(acl, at + 2);
    // A size below 4 could not cover the entry's own header, and zero would not advance the walk.
    // The upper bound keeps `at` from passing `limit`, so the subtraction cannot wrap on the next
    // round.
    if (size < 4 || size > limit - at) return fail(kErrorInvalidAcl);
    if (i == index) return acl.subspan(at, size);
    at += size;
  }
}

// Does not fail: under 4 bytes all fields stay zero, and under 8 just the mask does. A zero type
// also means access allowed, so callers need an entry obtained from get_ace.
AceView read_ace(ByteView ace) {
  AceView v;
  if (ace.size() < 4) return v;
  v.type = ace[0];
  v.flags = ace[1];
  v.size = le16(ace, 2);
  if (ace.size() >= 8) v.mask = le32(ace, 4);
  return v;
}

// The result may lie at or past the end of the entry, so compare it with the entry's size before
// using it.
std::optional<std::size_t> ace_sid_offset(ByteView ace) {
  if (ace.size() < 4) return std::nullopt;
  switch (ace[0]) {
    case kAccessAllowedAceType:
    case kAccessDeniedAceType:
    case kAccessAllowedCallbackAceType:
    case kAccessDeniedCallbackAceType:
      return 8;
    case kAccessAllowedObjectAceType:
    case kAccessDeniedObjectAceType:
    case kAccessAllowedCallbackObjectAceType:
    case kAccessDeniedCallbackObjectAceType: {
      // The flags word must be there to say where the SID starts; a short
      // entry reports an offset past its end.
      if (ace.size() < 12) return 12;
      const std::uint32_t present = le32(ace, 8);
      std::size_t offset = 12;
      // With both GUIDs present the SID starts at 12 + 16 + 16 = 44.
      if (present & kAceObjectTypePresent) offset += 16;
      if (present & kAceInheritedObjectTypePresent) offset += 16;
      return offset;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace torvex::platform::security
