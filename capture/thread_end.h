#pragma once
// Abnormal ends of capture threads. Some failures (the apartment set-up)
// are not returned as values: they end the thread that met them, and the
// thread's starter reports the end with its message. The process goes on.

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace torvex::capture {

/// How a thread ended abnormally.
struct AbnormalEnd {
  std::string message;
  friend bool operator==(const AbnormalEnd&, const AbnormalEnd&) = default;
};

/// Thrown to end the current thread abnormally; caught by
/// run_until_abnormal_end at the top of the thread body.
class ThreadEndedAbnormally : public std::exception {
 public:
  explicit ThreadEndedAbnormally(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Ends the calling thread abnormally with `message`.
[[noreturn]] void end_thread_abnormally(std::string message);

/// Runs a thread body; an abnormal end inside it becomes the error, with its
/// message. Every other exception passes through.
template <class F>
auto run_until_abnormal_end(F&& body) -> std::expected<std::invoke_result_t<F>, AbnormalEnd> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(body)();
      return {};
    } else {
      return std::forward<F>(body)();
    }
  } catch (const ThreadEndedAbnormally& end) {
    return std::unexpected(AbnormalEnd{end.what()});
  }
}

}  // namespace torvex::capture
