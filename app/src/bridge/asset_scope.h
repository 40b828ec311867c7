#pragma once
// The folders whose files the interface may load through /asset: the clips
// folders (the default one and each registered storage location) and the
// cloud-preview cache; the editor's imports live inside a clips folder.
// A path is judged after symlinks and ".." are resolved, so neither can
// lead out. Thread-safe: the storage feature adds roots while requests run.

#include <filesystem>
#include <mutex>
#include <vector>

namespace torvex::bridge {

enum class AssetVerdict { Allowed, Outside, Missing };

class AssetScope {
 public:
  /// Adds `root` (made absolute and resolved as far as it exists).
  void add_root(const std::filesystem::path& root);

  /// Allowed: `path` resolves to a regular file inside a root (written to
  /// `resolved`). Missing: it would lie inside a root but is no regular
  /// file. Outside: anything else, relative paths included.
  AssetVerdict check(const std::filesystem::path& path, std::filesystem::path* resolved) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;  // guarded by mutex_
};

/// The default roots: local app data's "Torvexd/clips" and
/// "Torvexd/cloud-preview" (none when the folder cannot be resolved).
std::vector<std::filesystem::path> default_asset_roots();

}  // namespace torvex::bridge
