#include "app/src/bridge/asset_scope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

void AssetScope::set_changing_roots(std::function<std::vector<fs::path>()> source) {
  std::lock_guard lock(mutex_);
  changing_roots_ = std::move(source);
}

AssetVerdict AssetScope::check(const fs::path& path, fs::path* resolved) const {
  if (!path.is_absolute()) return AssetVerdict::Outside;
  std::error_code ec;
  // weakly_canonical follows every symlink of the existing part and folds
  // "..", so the prefix test below sees where the path really leads.
  auto real = fs::weakly_canonical(path, ec);
  if (ec) return AssetVerdict::Outside;
  std::vector<fs::path> roots;
  std::function<std::vector<fs::path>()> changing;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
    changing = changing_roots_;
  }
  if (changing) {
    for (auto& root : changing()) {
      if (root.is_absolute()) roots.push_back(std::move(root));
    }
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
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return AssetVerdict::Missing;
  // A folder the user may read can hold files of other users.
  if (st.st_uid != ::geteuid()) return AssetVerdict::Outside;
  if (resolved) *resolved = real;
  return AssetVerdict::Allowed;
}

std::vector<fs::path> default_asset_roots() {
  auto local = platform::known_folders::local_app_data();
  std::vector<fs::path> roots;
  if (local) roots = {*local / "Torvexd" / "clips", *local / "Torvexd" / "cloud-preview"};
  const char* home = std::getenv("HOME");
  if (home != nullptr && fs::path(home).is_absolute() && fs::path(home) != "/") {
    roots.emplace_back(home);
  }
  return roots;
}

}  // namespace torvex::bridge
