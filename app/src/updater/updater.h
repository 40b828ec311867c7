#pragma once
// The in-app updater: finds a newer release in the web site's manifest and
// installs its package, verified against the build's update key, under
// "updates/<version>/" of the local application-data folder. Nothing it
// downloads is opened or run. The calls block on the network: run them on
// the blocking pool. Thread-safe; one install at a time.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/http/message.h"
#include "app/src/updater/manifest.h"

namespace torvex::http {
class Client;
}

namespace torvex::updater {

inline constexpr std::string_view kNotConfiguredText = "updates are not configured in this build";

struct UpdaterOptions {
  /// The web site, without a trailing "/" (configured_web_base), or why it
  /// cannot be used.
  std::expected<std::string, std::string> web_base;
  std::string current_version;
  /// The update public key in minisign's form; empty: updates are off.
  std::string public_key;
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
};

/// The build's options: TORVEXD_WEB_URL or the web site, TORVEX_VERSION, the
/// build's update key (builds with tests also take TORVEX_UPDATE_PUBLIC_KEY
/// from the environment) and the local application-data folder.
UpdaterOptions configured_options();

struct InstalledUpdate {
  std::string version;
  std::filesystem::path package;  // under updates/<version>/
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// The release newer than this build, nullopt when there is none, or why
  /// the check failed.
  std::expected<std::optional<ReleaseManifest>, std::string> check();

  /// Checks, downloads the newer release's package to a temporary file,
  /// verifies it and moves it into place. Nothing stays behind on failure.
  std::expected<InstalledUpdate, std::string> install();

  /// Ends the transfers under way and fails later ones, so that a download
  /// does not hold up the exit.
  void stop();

 private:
  std::expected<InstalledUpdate, std::string> download_and_verify(const ReleaseManifest& release,
                                                                  const std::string& key_text);

  UpdaterOptions options_;
  // Runs `request` so that stop() can end it.
  http::Result send(http::Request request);

  std::unique_ptr<http::Client> client_;
  std::mutex mutex_;  // guards the two below
  std::list<http::Cancel> live_;
  bool stopped_ = false;
  std::atomic<bool> installing_{false};
};

}  // namespace torvex::updater
