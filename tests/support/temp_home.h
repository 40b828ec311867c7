#pragma once
// Test support: points HOME and the XDG folders at a fresh temporary folder
// for the life of the object, then puts the environment back and removes it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::test_support {

class ScopedTempHome {
 public:
  /// `windows_folders`: APPDATA and LOCALAPPDATA point at the config and data
  /// folders too (as the platform layer sets them); otherwise they are unset.
  explicit ScopedTempHome(std::string_view prefix, bool windows_folders) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
    for (const char* name : kVariables) {
      const char* old = std::getenv(name);
      saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    if (windows_folders) {
      ::setenv("APPDATA", (root_ / "config").c_str(), 1);
      ::setenv("LOCALAPPDATA", (root_ / "data").c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
      ::unsetenv("LOCALAPPDATA");
    }
  }

  ~ScopedTempHome() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  ScopedTempHome(const ScopedTempHome&) = delete;
  ScopedTempHome& operator=(const ScopedTempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  static constexpr const char* kVariables[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                               "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "APPDATA",
                                               "LOCALAPPDATA"};
  std::filesystem::path root_;
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace torvex::test_support
