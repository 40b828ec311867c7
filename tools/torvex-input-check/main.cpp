// torvex-input-check: runs one of the elevated-input checks against the
// simulated machine and prints "ok" or the check's text (exit 1).
//
//   sd <kind 0-4> <SDDL | descriptor hex> [--user SID]

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/input_host/windows/persistent/security_rules.h"

namespace persistent = torvex::input_host::persistent;

namespace {

using Result = std::expected<void, std::string>;

std::optional<persistent::Bytes> parse_hex(std::string_view text) {
  persistent::Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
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
  if (high >= 0) return std::nullopt;
  return out;
}

Result run_sd(const std::vector<std::string_view>& args) {
  if (args.size() != 2 && !(args.size() == 4 && args[2] == "--user")) {
    return std::unexpected("usage: sd <kind 0-4> <SDDL|hex> [--user SID]");
  }
  std::optional<persistent::SecurityProfile> kind;
  if (args[0].size() == 1) kind = persistent::security_profile(args[0][0] - '0');
  if (!kind) return std::unexpected("kind must be 0 to 4");
  std::optional<std::string_view> user;
  if (args.size() == 4) user = args[3];
  // SDDL always holds a colon; descriptor hex never does.
  if (args[1].find(':') != std::string_view::npos) {
    if (user) return persistent::verify_task_security(args[1], user, *kind);
    auto descriptor = persistent::sddl_to_security_descriptor(args[1]);
    if (!descriptor) return std::unexpected(descriptor.error());
    return persistent::verify_protected_security(*descriptor, *kind);
  }
  auto bytes = parse_hex(args[1]);
  if (!bytes) return std::unexpected("descriptor is neither SDDL nor hex");
  if (user) return persistent::verify_task_descriptor(*bytes, user, *kind);
  return persistent::verify_protected_security(*bytes, *kind);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs("usage: torvex-input-check sd ...\n", stderr);
    return 2;
  }
  const auto command = args.front();
  args.erase(args.begin());
  Result result = std::unexpected("unknown check: " + std::string(command));
  if (command == "sd") result = run_sd(args);
  if (result) {
    std::puts("ok");
    return 0;
  }
  std::puts(result.error().c_str());
  return 1;
}
