/*
 * Works out where the release manifest is and turns its text into a ReleaseManifest.
 * configured_web_base chooses and checks the site address, manifest_url adds the fixed path, and
 * parse_manifest accepts the text only when every field passes its check. Site and package
 * addresses both go through http::check_address, and errors are returned as text.
 */
#include "app/src/updater/manifest.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/src/app/context.h"
#include "app/src/http/address_policy.h"
#include "core/src/json/text_reader.h"

namespace torvex::updater {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view text) {
  auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("the release manifest is malformed: {}", why));
  };
  auto parsed = json::parse(text);
  if (!parsed) return malformed(parsed.error());
  if (parsed->kind() != json::Kind::Object) return malformed("it is not an object");
  ReleaseManifest m;
  // Checked in this order, so the first bad key is the one named; other keys in the object are
  // ignored.
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url},
                            std::pair{"signature", &m.signature}}) {
    const json::Value* v = parsed->find(key);
    if (!v || v->kind() != json::Kind::String || v->as_string().empty()) {
      return malformed(fmt::format("\"{}\" must be a non-empty text", key));
    }
    *field = v->as_string();
  }
  auto version = parse_version(m.version);
  if (!version) return malformed(fmt::format("\"{}\" is not a version", m.version));
  m.parsed_version = std::move(*version);
  if (auto target = http::check_address(m.url); !target) {
    return malformed("the package " + target.error());
  }
  return m;
}

std::expected<std::string, std::string> web_base(std::string_view override_url,
                                                 std::string_view fallback) {
  // An override of blanks alone counts as unset.
  std::string_view chosen = trim(override_url);
  if (chosen.empty()) chosen = fallback;
  // The fallback passes through the same check. All trailing slashes are dropped afterwards, so
  // manifest_url does not produce a double one.
  if (auto target = http::check_address(chosen); !target) {
    return std::unexpected("the web address is refused: " + target.error());
  }
  while (chosen.ends_with('/')) chosen.remove_suffix(1);
  return std::string(chosen);
}

std::expected<std::string, std::string> configured_web_base() {
  const char* set = std::getenv("TORVEXD_WEB_URL");
  return web_base(set ? set : "", app::built_in_web_base());
}

std::string manifest_url(std::string_view base) {
  return fmt::format("{}/releases/latest.json", base);
}

std::string package_file_name(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
  // The leading-dot rule excludes "." and "..", and an escaped name such as "a%20b" falls back to
  // "package".
  const bool plain = !name.empty() && name.front() != '.' && std::ranges::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
  });
  return plain ? std::string(name) : std::string("package");
}

}  // namespace torvex::updater
