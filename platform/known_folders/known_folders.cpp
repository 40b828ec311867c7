/*
 * Answers folder queries from environment variables, with scripted failures checked before
 * anything else. The two application-data queries share one resolver and differ only in their
 * constant table entry; the application's own folders append the identifier to those results and
 * pass errors on unchanged. The temporary folder is the one query that creates something on disk,
 * and the program folder comes from the simulated machine state. Results are not cached, so a
 * changed variable or failure switch shows at the next call.
 */
#include "platform/known_folders/known_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/fs/folders.h"
#include "platform/fs/fs.h"
#include "platform/sim/known_folders.h"
#include "platform/sim/machine_state.h"

namespace torvex::platform::known_folders {
namespace {

// An empty value counts as unset, so callers fall back to their defaults instead of building a
// path from nothing.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

struct Folder {
  const char* description;  // "roaming application-data"
  const char* xdg_variable;
  const char* home_default;  // relative to $HOME
};

// Tries the scripted failure, then an absolute XDG value, then HOME plus the default. With
// XDG_CONFIG_HOME "cfg" and HOME "/home/u", the roaming folder is "/home/u/.config". HOME is not
// needed when the XDG value is usable.
std::expected<std::filesystem::path, std::string> resolve(const Folder& folder,
                                                          bool simulated_failure) {
  if (simulated_failure) {
    return std::unexpected(fmt::format("could not resolve the {} folder: the folder query failed",
                                       folder.description));
  }
  // The XDG base-directory rules say a relative value is invalid and must be
  // treated as unset.
  if (auto xdg = env(folder.xdg_variable)) {
    std::filesystem::path path(*xdg);
    if (path.is_absolute()) {
      return path;
    }
  }
  auto home = env("HOME");
  if (!home) {
    return std::unexpected(
        fmt::format("could not resolve the {} folder: HOME is not set", folder.description));
  }
  return std::filesystem::path(*home) / folder.home_default;
}

constexpr Folder kRoaming{"roaming application-data", "XDG_CONFIG_HOME", ".config"};
constexpr Folder kLocal{"local application-data", "XDG_DATA_HOME", ".local/share"};

// Tests for null rather than using env(), so a variable set to empty text counts as set here and
// is left alone. A folder that failed to resolve is skipped without an error.
void set_when_unset(const char* name,
                    const std::expected<std::filesystem::path, std::string>& path) {
  if (std::getenv(name) != nullptr || !path) {
    return;
  }
  ::setenv(name, path->c_str(), 0);
}

}  // namespace

std::string_view app_identifier() { return TORVEX_APP_IDENTIFIER; }

std::expected<std::filesystem::path, std::string> roaming_app_data() {
  return resolve(kRoaming, sim::known_folders::roaming_fails());
}

std::expected<std::filesystem::path, std::string> local_app_data() {
  return resolve(kLocal, sim::known_folders::local_fails());
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  auto base = roaming_app_data();
  if (!base) {
    return base;
  }
  return *base / app_identifier();
}

std::expected<std::filesystem::path, std::string> app_local_data_dir() {
  auto base = local_app_data();
  if (!base) {
    return base;
  }
  return *base / app_identifier();
}

std::expected<std::filesystem::path, std::string> temp_dir() {
  if (sim::known_folders::temp_fails()) {
    return std::unexpected(
        std::string("could not resolve the temporary folder: the folder query failed"));
  }
  // The system's temporary folder is the user's own; the shared /tmp is not,
  // so what goes there lives in a folder only this user can enter.
  std::filesystem::path dir;
  // A relative runtime folder is treated like an unset one and leads to the TMPDIR branch.
  if (auto runtime = env("XDG_RUNTIME_DIR");
      runtime && std::filesystem::path(*runtime).is_absolute()) {
    // Made at login; a test or a bare session may not have it yet.
    std::error_code ec;
    // With the error_code overload a failed check also reads as "not there", so the creation
    // attempt runs and supplies the error text.
    if (!std::filesystem::exists(*runtime, ec)) {
      if (auto made = fs::create_private_folders(*runtime); !made) {
        return std::unexpected(
            fmt::format("could not resolve the temporary folder: {}", made.error().message));
      }
    }
    dir = std::filesystem::path(*runtime) / "torvexd-temp";
  } else {
    // The effective user id in the name keeps users apart when they share one TMPDIR: user 1000
    // gets "/tmp/torvexd-temp-1000" by default.
    dir = std::filesystem::path(env("TMPDIR").value_or("/tmp")) /
          fmt::format("torvexd-temp-{}", ::geteuid());
  }
  // Runs at every call and for both branches, so a folder that already exists is checked again
  // before its path is handed out.
  if (auto ok = fs::ensure_private_folder(dir, "temporary folder"); !ok) {
    return std::unexpected("could not resolve the temporary folder: " + ok.error());
  }
  return dir;
}

// The order is scripted failure, then the machine state's entry, then the default beside the state
// file. State that cannot be read is an error and does not fall back to the default; only an
// absent or non-text entry does.
std::expected<std::filesystem::path, win32::Error> program_files() {
  if (auto code = sim::known_folders::program_files_failure()) {
    return std::unexpected(win32::Error{*code});
  }
  auto state = sim::machine::read();
  if (!state) return std::unexpected(win32::Error{win32::kEFail});
  if (const auto* named = state->find("program_files"); named && named->string()) {
    return std::filesystem::path(*named->string());
  }
  auto file = sim::machine::state_file();
  if (!file) return std::unexpected(win32::Error{win32::kEFail});
  return file->parent_path() / "Program Files";
}

// Each variable is handled on its own, so a roaming folder that cannot be resolved does not stop
// LOCALAPPDATA from being set.
void init_environment() {
  set_when_unset("APPDATA", roaming_app_data());
  set_when_unset("LOCALAPPDATA", local_app_data());
}

}  // namespace torvex::platform::known_folders
