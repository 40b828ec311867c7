/*
 * Keeps security descriptors for files in the "descriptors" list of the machine state instead of
 * on the files themselves. Each call first turns a path or an open descriptor into an Identity,
 * then reads or replaces the entry for it, so both routes to one file see the same descriptor.
 * Files without an entry get a default one. Failures can be forced through g_fail_get for reads by
 * path, and through scripted calls for set_file_security and get_security_info.
 */
#include "platform/security/named_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "platform/security/sim.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/machine_state.h"

namespace torvex::platform::security {
namespace {

namespace machine = sim::machine;

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidData = 13;

// Negative means no forced failure. The 64-bit type leaves room for every 32-bit error code beside
// that marker.
std::atomic<std::int64_t> g_fail_get{-1};

// Device and inode name a file while it exists; the birth time keeps a new file that reuses the
// inode from inheriting the old entry.
struct Identity {
  std::int64_t dev = 0;
  std::int64_t ino = 0;
  std::string born;
};

bool same(const machine::Json& entry, const Identity& id) {
  const auto* dev = entry.find("dev");
  const auto* ino = entry.find("ino");
  const auto* born = entry.find("born");
  return dev && ino && born && dev->integer() == id.dev && ino->integer() == id.ino &&
         born->string() && *born->string() == id.born;
}

// With flags 0 a symbolic link is followed, so link and target share one identity. Any statx
// failure gives nullopt, which callers report as a missing file or an invalid handle.
std::optional<Identity> identity_at(int dir, const char* path, int flags) {
  struct statx st{};
  if (::statx(dir, path, flags, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  Identity id;
  id.dev = static_cast<std::int64_t>(::makedev(st.stx_dev_major, st.stx_dev_minor));
  id.ino = static_cast<std::int64_t>(st.stx_ino);
  // Without a birth time the change time stands in, which still tells a
  // reused inode apart in practice.
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  // Nanoseconds are padded to nine digits, so 5 s and 42 ns become "5.000000042" and the text
  // compares exactly.
  id.born = fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec);
  return id;
}

std::optional<Identity> identity(const std::filesystem::path& path) {
  return identity_at(AT_FDCWD, path.c_str(), 0);
}

// A matching entry whose hex is missing or malformed is an error and does not fall back to the
// default, which is only for files without an entry.
std::expected<Bytes, std::uint32_t> stored_descriptor(const Identity& id) {
  auto state = machine::read();
  if (!state) return std::unexpected(kErrorInvalidData);
  if (const auto* list = state->find("descriptors"); list && list->array_items()) {
    for (const auto& entry : *list->array_items()) {
      if (!same(entry, id)) continue;
      const auto* hex = entry.find("descriptor");
      auto bytes = hex && hex->string() ? from_hex(*hex->string()) : std::nullopt;
      if (!bytes) return std::unexpected(kErrorInvalidData);
      return std::move(*bytes);
    }
  }
  // Relies on kSystemFolderSddl being valid SDDL, as the result is used without a check.
  auto fallback = sddl_to_security_descriptor(kSystemFolderSddl);
  return std::move(*fallback);
}

std::expected<void, std::uint32_t> store_descriptor(const Identity& id, const std::string& where,
                                                    ByteView descriptor) {
  auto sddl = security_descriptor_to_sddl(descriptor);
  auto written = machine::update([&](machine::Json& state) {
    auto& list = state["descriptors"].items();
    // Dropping the old entry before adding the new one, within one update, keeps at most one entry
    // per identity.
    std::erase_if(list, [&](const machine::Json& entry) { return same(entry, id); });
    auto entry = machine::Json::object();
    entry["dev"] = id.dev;
    entry["ino"] = id.ino;
    entry["born"] = id.born;
    entry["path"] = where;
    // The path and SDDL texts are not read back in this code: matching uses the identity, and
    // reading uses the hex. A descriptor that has no SDDL form is therefore still stored, with an
    // empty text.
    entry["sddl"] = sddl ? *sddl : std::string();
    entry["descriptor"] = to_hex(descriptor);
    list.push_back(std::move(entry));
  });
  if (!written) return std::unexpected(kErrorInvalidData);
  return {};
}

std::optional<std::uint32_t> scripted_win32(std::string_view call) {
  // Keeps the low 16 bits, so an HRESULT such as 0x80070005 becomes the Win32 code 5.
  if (auto code = sim::calls::failing(call)) return static_cast<std::uint32_t>(*code) & 0xFFFFu;
  return std::nullopt;
}

}  // namespace

std::expected<Bytes, std::uint32_t> get_named_security_info(const std::filesystem::path& path) {
  // The forced failure is tested before the path, so it is returned even for a file that does not
  // exist.
  if (const auto code = g_fail_get.load(); code >= 0) {
    return std::unexpected(static_cast<std::uint32_t>(code));
  }
  const auto id = identity(path);
  if (!id) return std::unexpected(kErrorFileNotFound);
  return stored_descriptor(*id);
}

// Replaces the whole descriptor, unlike set_file_security, which merges the parts named by its
// flags. The file must exist, since its identity is the key.
std::expected<void, std::uint32_t> set_named_security_info(const std::filesystem::path& path,
                                                           ByteView descriptor) {
  const auto id = identity(path);
  if (!id) return std::unexpected(kErrorFileNotFound);
  return store_descriptor(*id, std::filesystem::absolute(path).lexically_normal().string(),
                          descriptor);
}

// Works on SDDL text: both descriptors are converted, the owner, group and DACL parts are picked
// from one or the other, and the joined text is converted back and stored. Nothing is stored if
// any step fails.
std::expected<void, std::uint32_t> set_file_security(const std::filesystem::path& path,
                                                     std::uint32_t information,
                                                     ByteView descriptor) {
  if (auto code = scripted_win32("SetFileSecurityW")) return std::unexpected(*code);
  const auto id = identity(path);
  if (!id) return std::unexpected(kErrorFileNotFound);
  auto given = security_descriptor_to_sddl(descriptor);
  if (!given) return std::unexpected(kErrorInvalidSecurityDescr);
  auto old = stored_descriptor(*id);
  if (!old) return std::unexpected(old.error());
  auto old_sddl = security_descriptor_to_sddl(*old);
  if (!old_sddl) return std::unexpected(kErrorInvalidData);
  // Each part of the SDDL text ("O:", "G:", "D:") from the new descriptor
  // when named, else from the old one.
  const auto part = [](const std::string& sddl, char which) -> std::string {
    const std::string tag = std::string(1, which) + ":";
    const auto at = sddl.find(tag);
    if (at == std::string::npos) return "";
    auto end = std::string::npos;
    // The part ends at the nearest following tag. In "O:BAG:SYD:(A;;FA;;;SY)" the group tag is at
    // 4 and the next tag at 8, giving "G:SY". "S:" is among the tags so that a SACL does not run
    // into the DACL part.
    for (const char next : {'O', 'G', 'D', 'S'}) {
      if (next == which) continue;
      const auto n = sddl.find(std::string(1, next) + ":", at + 2);
      if (n != std::string::npos && (end == std::string::npos || n < end)) end = n;
    }
    return sddl.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  std::string merged;
  merged += part((information & kOwnerSecurityInformation) ? *given : *old_sddl, 'O');
  merged += part((information & kGroupSecurityInformation) ? *given : *old_sddl, 'G');
  std::string dacl = part((information & kDaclSecurityInformation) ? *given : *old_sddl, 'D');
  // Adds the protected flag right after "D:" unless it is there already: "D:AI(...)" becomes
  // "D:PAI(...)", and "D:P(...)" stays. An absent DACL is left absent.
  if ((information & kProtectedDaclSecurityInformation) && dacl.size() >= 2 &&
      dacl.find('P', 2) != 2) {
    dacl.insert(2, "P");
  }
  merged += dacl;
  auto bytes = sddl_to_security_descriptor(merged);
  if (!bytes) return std::unexpected(kErrorInvalidSecurityDescr);
  return store_descriptor(*id, std::filesystem::absolute(path).lexically_normal().string(), *bytes);
}

std::expected<Bytes, std::uint32_t> get_security_info(int fd) {
  if (auto code = scripted_win32("GetSecurityInfo")) return std::unexpected(*code);
  // The empty path with AT_EMPTY_PATH makes statx describe fd itself.
  const auto id = identity_at(fd, "", AT_EMPTY_PATH);
  if (!id) return std::unexpected(6u);  // ERROR_INVALID_HANDLE
  return stored_descriptor(*id);
}

std::expected<void, std::uint32_t> set_security_info(int fd, ByteView descriptor) {
  const auto id = identity_at(fd, "", AT_EMPTY_PATH);
  if (!id) return std::unexpected(6u);
  // No path is known here, so a fixed label is recorded; it also replaces the path text of an
  // earlier entry for the same file.
  return store_descriptor(*id, "kernel object", descriptor);
}

}  // namespace torvex::platform::security

namespace torvex::platform::sim::security {

// Holds for the whole process until changed or reset. Widening keeps even 0xFFFFFFFF positive, so
// no code is mistaken for the -1 that turns it off.
void fail_get_named(std::optional<std::uint32_t> code) {
  platform::security::g_fail_get = code ? static_cast<std::int64_t>(*code) : -1;
}

std::expected<void, std::string> set_path_descriptor(const std::filesystem::path& path,
                                                     std::string_view sddl_or_hex) {
  namespace sec = platform::security;
  sec::Bytes bytes;
  // A colon tells the forms apart: SDDL parts start with tags such as "O:", and hex digits contain
  // none.
  if (sddl_or_hex.find(':') != std::string_view::npos) {
    auto parsed = sec::sddl_to_security_descriptor(sddl_or_hex);
    if (!parsed) return std::unexpected("invalid SDDL: " + parsed.error().text());
    bytes = std::move(*parsed);
  } else {
    auto parsed = sec::from_hex(sddl_or_hex);
    if (!parsed) return std::unexpected("invalid descriptor hex");
    bytes = std::move(*parsed);
  }
  auto set = sec::set_named_security_info(path, bytes);
  if (!set)
    return std::unexpected(
        fmt::format("cannot set the descriptor of {}: Win32 {}", path.string(), set.error()));
  return {};
}

// Clears only the forced read failure; stored descriptors stay in the machine state.
void reset() { fail_get_named(std::nullopt); }

}  // namespace torvex::platform::sim::security
