#include "app/src/bridge/asset_scope.h"

#include <system_error>

#include "platform/known_folders/known_folders.h"

namespace torvex::bridge {
namespace {

namespace fs = std::filesystem;

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A trailing empty element stands for a final separator.
    if (r->empty()) continue;
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

void AssetScope::add_root(const fs::path& root) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return;
  std::lock_guard lock(mutex_);
  roots_.push_back(resolved);
}

AssetVerdict AssetScope::check(const fs::path& path, fs::path* resolved) const {
  if (!path.is_absolute()) return AssetVerdict::Outside;
  std::error_code ec;
  // weakly_canonical follows every symlink of the existing part and folds
  // "..", so the prefix test below sees where the path really leads.
  auto real = fs::weakly_canonical(path, ec);
  if (ec) return AssetVerdict::Outside;
  std::vector<fs::path> roots;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
  }
  bool in_scope = false;
  for (const auto& root : roots) {
    // Roots may have come into being (or become links) since they were added.
    auto now = fs::weakly_canonical(root, ec);
    if (!ec && inside(now, real) && now != real) {
      in_scope = true;
      break;
    }
  }
  if (!in_scope) return AssetVerdict::Outside;
  if (!fs::is_regular_file(real, ec)) return AssetVerdict::Missing;
  if (resolved) *resolved = real;
  return AssetVerdict::Allowed;
}

std::vector<fs::path> default_asset_roots() {
  auto local = platform::known_folders::local_app_data();
  if (!local) return {};
  return {*local / "Torvexd" / "clips", *local / "Torvexd" / "cloud-preview"};
}

}  // namespace torvex::bridge
