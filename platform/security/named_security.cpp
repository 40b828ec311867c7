#include "platform/security/named_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "platform/security/sim.h"
#include "platform/sim/machine_state.h"

namespace torvex::platform::security {
namespace {

namespace machine = sim::machine;

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidData = 13;

std::atomic<std::int64_t> g_fail_get{-1};

struct Identity {
  std::int64_t dev = 0;
  std::int64_t ino = 0;
  std::string born;
};

std::optional<Identity> identity(const std::filesystem::path& path) {
  struct statx st{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  Identity id;
  id.dev = static_cast<std::int64_t>(::makedev(st.stx_dev_major, st.stx_dev_minor));
  id.ino = static_cast<std::int64_t>(st.stx_ino);
  // Without a birth time the change time stands in, which still tells a
  // reused inode apart in practice.
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  id.born = fmt::format("{}.{:09}", t.tv_sec, t.tv_nsec);
  return id;
}

bool same(const machine::Json& entry, const Identity& id) {
  const auto* dev = entry.find("dev");
  const auto* ino = entry.find("ino");
  const auto* born = entry.find("born");
  return dev && ino && born && dev->integer() == id.dev && ino->integer() == id.ino &&
         born->string() && *born->string() == id.born;
}

}  // namespace

std::expected<Bytes, std::uint32_t> get_named_security_info(const std::filesystem::path& path) {
  if (const auto code = g_fail_get.load(); code >= 0) {
    return std::unexpected(static_cast<std::uint32_t>(code));
  }
  const auto id = identity(path);
  if (!id) return std::unexpected(kErrorFileNotFound);
  auto state = machine::read();
  if (!state) return std::unexpected(kErrorInvalidData);
  if (const auto* list = state->find("descriptors"); list && list->array_items()) {
    for (const auto& entry : *list->array_items()) {
      if (!same(entry, *id)) continue;
      const auto* hex = entry.find("descriptor");
      auto bytes = hex && hex->string() ? from_hex(*hex->string()) : std::nullopt;
      if (!bytes) return std::unexpected(kErrorInvalidData);
      return std::move(*bytes);
    }
  }
  auto fallback = sddl_to_security_descriptor(kSystemFolderSddl);
  return std::move(*fallback);
}

std::expected<void, std::uint32_t> set_named_security_info(const std::filesystem::path& path,
                                                           ByteView descriptor) {
  const auto id = identity(path);
  if (!id) return std::unexpected(kErrorFileNotFound);
  auto sddl = security_descriptor_to_sddl(descriptor);
  auto absolute = std::filesystem::absolute(path).lexically_normal();
  auto written = machine::update([&](machine::Json& state) {
    auto& list = state["descriptors"].items();
    std::erase_if(list, [&](const machine::Json& entry) { return same(entry, *id); });
    auto entry = machine::Json::object();
    entry["dev"] = id->dev;
    entry["ino"] = id->ino;
    entry["born"] = id->born;
    entry["path"] = absolute.string();
    entry["sddl"] = sddl ? *sddl : std::string();
    entry["descriptor"] = to_hex(descriptor);
    list.push_back(std::move(entry));
  });
  if (!written) return std::unexpected(kErrorInvalidData);
  return {};
}

}  // namespace torvex::platform::security

namespace torvex::platform::sim::security {

void fail_get_named(std::optional<std::uint32_t> code) {
  platform::security::g_fail_get = code ? static_cast<std::int64_t>(*code) : -1;
}

std::expected<void, std::string> set_path_descriptor(const std::filesystem::path& path,
                                                     std::string_view sddl_or_hex) {
  namespace sec = platform::security;
  sec::Bytes bytes;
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

void reset() { fail_get_named(std::nullopt); }

}  // namespace torvex::platform::sim::security
