#pragma once
// The folders whose files the interface may load through /asset: the clips
// folders (the default one and each registered storage location, asked
// afresh for every request so an added or removed location counts at once),
// the cloud-preview cache and the user's own folders; the editor's imports
// live inside a clips folder. A path is judged after symlinks and ".." are
// resolved, so neither can lead out, and another user's file is refused.
// Thread-safe: the storage feature adds roots while requests run.

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace torvex::bridge {

enum class AssetVerdict { Allowed, Outside, Missing };

class AssetScope {
 public:
  /// Adds `root` (made absolute and resolved as far as it exists).
  void add_root(const std::filesystem::path& root);

  /// Roots that change at run time (the registered storage locations),
  /// listed by `source` whenever a path is judged.
  void set_changing_roots(std::function<std::vector<std::filesystem::path>()> source);

  /// Allowed: `path` resolves to a regular file inside a root (written to
  /// `resolved`). Missing: it would lie inside a root but is no regular
  /// file. Outside: anything else, relative paths included.
  AssetVerdict check(const std::filesystem::path& path, std::filesystem::path* resolved) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;                            // guarded by mutex_
  std::function<std::vector<std::filesystem::path>()> changing_roots_;  // guarded by mutex_
};

/// The default roots: local app data's "Torvexd/clips" and
/// "Torvexd/cloud-preview" (none when the folder cannot be resolved), and
/// the home folder, which holds the videos, downloads, desktop, documents
/// and music folders.
std::vector<std::filesystem::path> default_asset_roots();

}  // namespace torvex::bridge
