#pragma once
// "bridge.json" in the local application-data directory: how tools and
// tests find the running bridge. Written mode 0600 (it holds the token),
// replacing a stale file of a killed run, and removed at exit (and by a
// signal that ends the process at once). One per process, owned by the
// main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::bridge {

/// {"url":"http://127.0.0.1:PORT/","token":"...","pid":N}
std::string bridge_file_text(std::uint16_t port, std::string_view token, long pid);

class BridgeFile {
 public:
  BridgeFile() = default;
  ~BridgeFile() { remove(); }
  BridgeFile(const BridgeFile&) = delete;
  BridgeFile& operator=(const BridgeFile&) = delete;

  /// Writes `dir`/bridge.json (creating `dir` 0700) through a 0600 temporary
  /// file renamed over any old one, and arms the signal clean-up.
  std::expected<void, std::string> write(const std::filesystem::path& dir, std::uint16_t port,
                                         std::string_view token);

  /// Async-signal-safe: removes the last file written, if not removed yet.
  static void remove_from_signal_handler();

  /// Removes the file written by this object; no-op otherwise.
  void remove();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace torvex::bridge
