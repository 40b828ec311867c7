#pragma once
// The release manifest the web site publishes at "/releases/latest.json":
// {"version":"0.9.0","url":"https://…/package","signature":"<minisign
// signature file>"}, and where the web site is.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/updater/semver.h"

namespace torvex::updater {

struct ReleaseManifest {
  std::string version;
  Version parsed_version;
  std::string url;
  std::string signature;
};

/// The manifest in `text`; a missing key, a version that is not semantic or
/// an address the HTTP client may not reach (https, or http on this machine
/// only) is an error naming what is wrong.
std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view text);

/// The web site's address without a trailing "/": `override_url` when it is
/// not blank (https, or http to a loopback host), else `fallback`.
std::expected<std::string, std::string> web_base(std::string_view override_url,
                                                 std::string_view fallback);

/// web_base of TORVEXD_WEB_URL and the product's own web site.
std::expected<std::string, std::string> configured_web_base();

/// "<base>/releases/latest.json".
std::string manifest_url(std::string_view base);

/// The file name a package is kept under: the last part of the address's
/// path when it is a plain name, else "package".
std::string package_file_name(std::string_view url);

}  // namespace torvex::updater
