#pragma once
// One running process per user: the first start holds an exclusive flock on
// a lock file and listens on a Unix socket beside it; a later start sends its
// arguments and working directory there and should then exit. Both files
// live in $XDG_RUNTIME_DIR, or else in a 0700 folder of the user's own in
// the temporary folder. Only a peer of the same user is heard.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvex::platform::single_instance {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::string working_dir;
};

/// Where the lock and the socket of `app_id` live (created when missing).
std::expected<std::filesystem::path, std::string> runtime_folder();

struct Acquired;

class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  /// Starts handing each second start to `on_second_start`, on a thread of
  /// its own (the callback posts to wherever it must run).
  void listen(std::function<void(SecondStart)> on_second_start);

 private:
  friend std::expected<Acquired, std::string> acquire(std::string_view app_id,
                                                      const SecondStart& start);
  Primary() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void(SecondStart)> on_second_start_;
  std::thread thread_;
};

/// The outcome of a start: this process is the first, or its arguments went
/// to the running one.
struct Acquired {
  std::unique_ptr<Primary> primary;  // null: another process holds the lock
  /// Set when another process holds the lock but this start's arguments did
  /// not reach it (too large, refused, or no answer within the hand-over's
  /// deadline): the text to show. This start must still not run.
  std::optional<std::string> refused;
};

/// How long a second start tries to hand its arguments over.
inline constexpr std::chrono::seconds kHandOverDeadline{10};

/// Takes the single-instance lock of `app_id`, or forwards `start` to the
/// process that holds it. Errors: the lock or socket could not be set up, or
/// the running process could not be reached.
std::expected<Acquired, std::string> acquire(std::string_view app_id, const SecondStart& start);

/// The framing of one second-start message (exposed for tests).
std::string encode(const SecondStart& start);
std::expected<SecondStart, std::string> decode(std::string_view bytes);

}  // namespace torvex::platform::single_instance
