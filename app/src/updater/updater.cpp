/*
 * Fetches the release manifest, compares its version with the running one and, for an install,
 * downloads the package, checks its signature and moves it into a folder named after its version.
 * Both paths go through send(), which keeps a list of live requests so that stop() can cancel them
 * from another thread. The package is written to a temporary file and reaches its final place only
 * after verification; on a failure before that the temporary file is removed.
 */
#include "app/src/updater/updater.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/src/http/client.h"
#include "app/src/updater/signature.h"
#include "platform/fs/fs.h"
#include "platform/known_folders/known_folders.h"

#ifndef TORVEX_UPDATE_PUBLIC_KEY_BUILD
#define TORVEX_UPDATE_PUBLIC_KEY_BUILD ""
#endif

namespace torvex::updater {
namespace {

namespace fs = std::filesystem;

// In bytes, 65536. It limits the manifest and also the body of an error answer to a package
// download.
constexpr std::size_t kManifestCap = 64 * 1024;
constexpr std::string_view kTempBase = "update-download";

// In builds that read the environment, a variable that is set and not empty wins over the built-in
// key; an empty one counts as unset.
std::string configured_key() {
#ifdef TORVEX_UPDATE_KEY_FROM_ENV
  // Test builds sign their packages with a key made for the test.
  if (const char* set = std::getenv("TORVEX_UPDATE_PUBLIC_KEY"); set && *set) return set;
#endif
  return TORVEX_UPDATE_PUBLIC_KEY_BUILD;
}

// For failed requests only: the transport's own description when no answer came, otherwise the
// HTTP status such as "404 Not Found".
std::string failure_text(const http::Result& result) {
  if (!result) return result.error().description;
  return result->status_text();
}

// Holds the download's temporary file until it is moved into place.
class Temporary {
 public:
  explicit Temporary(fs::path path) : path_(std::move(path)) {}
  ~Temporary() {
    if (!path_.empty()) platform::fs::remove_file_quietly(path_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  const fs::path& path() const { return path_; }
  // Call this once the file has been moved; the empty path tells the destructor that there is
  // nothing left to remove.
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

UpdaterOptions configured_options() {
  UpdaterOptions options;
  options.web_base = configured_web_base();
  options.current_version = TORVEX_VERSION;
  options.public_key = configured_key();
  // Looked up at each install and not here, so a failure to find the folder comes back as an
  // install error.
  options.data_dir = [] { return platform::known_folders::app_local_data_dir(); };
  return options;
}

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), client_(std::make_unique<http::Client>()) {}

Updater::~Updater() = default;

void Updater::stop() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that send() takes, and not cleared again, so requests that start later
  // are cancelled too.
  stopped_ = true;
  for (const auto& cancel : live_) cancel.cancel();
}

http::Result Updater::send(http::Request request) {
  std::list<http::Cancel>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    // Adding the entry and testing stopped_ happen under one lock. Either stop() finds this
    // request in the list or this code sees the flag, so no request slips between them. A list is
    // used because its iterators stay valid while other requests come and go.
    entry = live_.insert(live_.end(), request.cancel);
    if (stopped_) request.cancel.cancel();
  }
  // Sent without holding the lock; otherwise stop() would have to wait for the very transfer it is
  // meant to end.
  auto result = client_->send(std::move(request));
  std::lock_guard lock(mutex_);
  live_.erase(entry);
  return result;
}

// An error means the check failed, and an empty optional means it worked but found nothing newer.
std::expected<std::optional<ReleaseManifest>, std::string> Updater::check() {
  if (options_.public_key.empty()) return std::unexpected(std::string(kNotConfiguredText));
  if (!options_.web_base) return std::unexpected(options_.web_base.error());
  auto current = parse_version(options_.current_version);
  if (!current) {
    return std::unexpected(
        fmt::format("this build's version {} is not a semantic version", options_.current_version));
  }
  http::Request request;
  request.url = manifest_url(*options_.web_base);
  request.headers.set("Accept", "application/json");
  request.follow_redirects = true;
  request.deadline = std::chrono::seconds(30);
  request.body_cap = kManifestCap;
  auto result = send(std::move(request));
  if (!result || !result->success()) {
    return std::unexpected("the release manifest could not be fetched: " + failure_text(result));
  }
  auto manifest = parse_manifest(result->body);
  if (!manifest) return std::unexpected(manifest.error());
  // Equal versions count as no update. With 0.8.0 running, 0.8.0 and 0.8.0-rc.1 give nothing,
  // while 0.8.1-rc.1 is returned.
  if (manifest->parsed_version <= *current) return std::optional<ReleaseManifest>();
  return std::optional<ReleaseManifest>(std::move(*manifest));
}

std::expected<InstalledUpdate, std::string> Updater::install() {
  // exchange() sets the flag and returns its old value in one step, so of two callers at once only
  // one goes on. The other returns before the guard below exists and so does not clear the flag of
  // the running install.
  if (installing_.exchange(true)) {
    return std::unexpected(std::string("an update is already being installed"));
  }
  // Clears the flag on every way out of this method, including the early error returns.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{installing_};
  const std::string key_text = options_.public_key;
  if (key_text.empty()) return std::unexpected(std::string(kNotConfiguredText));
  auto release = check();
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::unexpected(std::string("no newer release is available"));
  return download_and_verify(**release, key_text);
}

std::expected<InstalledUpdate, std::string> Updater::download_and_verify(
    const ReleaseManifest& release, const std::string& key_text) {
  // The key and the signature are parsed before anything is downloaded, so malformed ones are
  // refused without touching the disk.
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto dir = options_.data_dir();
  if (!dir) return std::unexpected("local app data dir: " + dir.error());
  auto io_failed = [](std::string_view step, const platform::fs::Error& e) {
    return std::unexpected(fmt::format("the update could not be {}: {}", step, e.message));
  };
  if (auto made = platform::fs::create_private_folders(*dir); !made) {
    return io_failed("saved", made.error());
  }
  // What a killed download left behind.
  platform::fs::remove_temporaries(*dir, kTempBase, platform::fs::all_digits);
  // The process id gives a name such as update-download.4242.tmp, whose digits are what the
  // cleanup above looks for. It is declared before the writer so that the writer is destroyed
  // first and the file removed after it.
  Temporary temp(*dir / fmt::format("{}.{}.tmp", kTempBase, ::getpid()));
  auto file = platform::fs::FileWriter::create(temp.path());
  if (!file) return io_failed("saved", file.error());

  // The sink can only answer whether to go on, so the reason for a failed write is kept here. It
  // is tested before the transfer's result, as a full disk would otherwise be reported as a failed
  // download.
  std::optional<platform::fs::Error> write_error;
  http::Request request;
  request.url = release.url;
  request.follow_redirects = true;
  request.deadline = std::chrono::minutes(30);
  request.low_speed = http::LowSpeedLimit{1, std::chrono::seconds(30)};
  request.body_cap = kManifestCap;  // an error page, never the package
  request.sink = [&](std::string_view piece) {
    auto written = file->write(piece);
    if (!written) write_error = written.error();
    return written.has_value();
  };
  auto result = send(std::move(request));
  if (write_error) return io_failed("saved", *write_error);
  if (!result || !result->success()) {
    return std::unexpected("the update could not be downloaded: " + failure_text(result));
  }
  // Must come before verification, which opens the file again by its path and needs all the bytes
  // to be there.
  if (auto flushed = file->finish(); !flushed) return io_failed("saved", flushed.error());
  // The check reads the file on disk and not the bytes as they arrived. Returning here lets the
  // guard delete the file before it has appeared under "updates".
  if (auto verified = verify_file(temp.path(), *signature, *key); !verified) {
    return std::unexpected(verified.error());
  }

  const fs::path folder = *dir / "updates" / release.version;
  const fs::path package = folder / package_file_name(release.url);
  auto placed = platform::fs::create_folders(folder);
  if (placed) placed = platform::fs::replace_file(temp.path(), package);
  if (!placed) {
    // Only empty folders go: other versions' packages stay.
    std::error_code ec;
    // The version folder goes first, since its parent can only be empty after that. A folder that
    // still holds something is not removed, and the error code is ignored so that the caller gets
    // the original failure.
    fs::remove(folder, ec);
    fs::remove(folder.parent_path(), ec);
    return io_failed("moved into place", placed.error());
  }
  // The file now lives at its final path, so the guard must let go of the old one.
  temp.release();
  return InstalledUpdate{release.version, package};
}

}  // namespace torvex::updater
