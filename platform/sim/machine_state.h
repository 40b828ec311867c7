#pragma once
// The simulated machine that every process of a run shares: one JSON file,
// "machine.json" in the machine-state folder (platform/sim/system_dir.h).
// Readers take a shared lock on "machine.lock", writers an exclusive one; a
// write goes to a temporary file renamed over the old, so a reader never
// sees half a machine. The privilege boundary is simulated: any process of
// the user may write this file, as a test does to set a machine up.
//
// Format (every key optional; unknown keys are kept):
//
//   {
//     "program_files": "/abs/path",   // FOLDERID_ProgramFiles (default
//                                     // "<state folder>/Program Files")
//     "descriptors": [{               // security descriptors set on files
//       "dev": 2049, "ino": 1234,     // the file's identity, with its birth
//       "born": "1797389057.023081294",  // time, so a new file reusing the
//                                     // inode or the name never inherits it
//       "path": "/abs/path",          // where it was set (information only)
//       "sddl": "O:BAD:P(...)",       // information only
//       "descriptor": "0100..."       // self-relative bytes in hex
//     }],
//     "accounts": [{"name": "alice", "sid": "S-1-5-21-...-1001"}],
//                                     // LookupAccountNameW's table
//     "tokens": [{                    // token records, one per process
//       "pid": 4242, "start": 133...,  // pid and creation FILETIME
//       "sid": "S-1-5-...", "elevated": true, "session": 1
//     }],
//     "scheduler": {...}              // Task Scheduler folders and tasks
//                                     // (platform/task_scheduler/sim.h)
//   }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvex::platform::sim::machine {

/// A JSON value: null, bool, integer, string, array or object (ordered).
struct Json {
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> value;

  Json() : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(std::int64_t n) : value(n) {}
  Json(int n) : value(std::int64_t{n}) {}
  Json(std::uint32_t n) : value(std::int64_t{n}) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(Array a) : value(std::move(a)) {}
  Json(Object o) : value(std::move(o)) {}

  static Json object() { return Json(Object{}); }
  static Json array() { return Json(Array{}); }

  const Json* find(std::string_view key) const;
  /// The member `key`, added as null when missing; the value becomes an
  /// object first when it is not one.
  Json& operator[](std::string_view key);
  /// The array, made one when it is not.
  Array& items();

  const std::string* string() const { return std::get_if<std::string>(&value); }
  std::optional<std::int64_t> integer() const;
  std::optional<bool> boolean() const;
  const Array* array_items() const { return std::get_if<Array>(&value); }
};

std::string to_text(const Json& json);
std::optional<Json> parse(std::string_view text);

/// The machine file and its folder.
std::expected<std::filesystem::path, std::string> state_file();

/// The machine as it is now (an empty object when there is no file yet).
std::expected<Json, std::string> read();

/// Runs `change` on the machine under the exclusive lock and writes it back.
std::expected<void, std::string> update(const std::function<void(Json&)>& change);

}  // namespace torvex::platform::sim::machine
