#pragma once
// The local cloud service's data folder: "state.json" (the model's lasting
// state) and the uploaded bytes under "objects/<key>", which arrive under
// "objects/.incoming/" and move into place whole. What must survive a crash
// is written to a temporary file in the same folder, flushed, renamed over
// the old one, and the folder flushed. Used under the model's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fakes/cloud_service/cloud_state.h"

namespace torvex::fakes {

class CloudStore {
 public:
  /// Makes the folder when missing and checks it can be written there; the
  /// error names the folder. Bodies left arriving by a killed run go.
  static std::expected<CloudStore, std::string> open(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path state_file() const { return dir_ / "state.json"; }

  /// The saved state, none when there is none yet. A damaged file is moved
  /// aside ("state.json.damaged-<time>") with a warning on stderr and reads
  /// as none.
  std::optional<SavedCloud> load();
  /// Writes the state when it differs from what was last written.
  std::expected<void, std::string> save(const SavedCloud& state);

  /// A new file for an arriving body.
  std::string incoming_file();
  /// Moves an arrived body to the place of `key`, replacing an older one.
  std::expected<void, std::string> commit(const std::string& incoming, std::string_view key);
  /// Where the bytes of `key` are; none for a key that is not a plain
  /// relative path.
  std::optional<std::filesystem::path> object_path(std::string_view key) const;

 private:
  explicit CloudStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
  std::string last_saved_;
  std::uint64_t arrivals_ = 0;
};

/// Writes `text` to `file` so that a crash leaves the old or the new whole.
std::expected<void, std::string> write_durably(const std::filesystem::path& file,
                                               std::string_view text);

}  // namespace torvex::fakes
