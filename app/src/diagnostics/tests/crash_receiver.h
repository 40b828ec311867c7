#pragma once
// A stand-in crash-report service on 127.0.0.1 for tests: records every
// report posted to it and answers 200, answers 200 after 300 ms, answers 500,
// or accepts and never answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::diagnostics::testing {

class CrashReceiver {
 public:
  enum class Mode { Accept, Slow, Fail, Hang };
  struct Request {
    std::string method;
    std::string target;
    std::string key;  // the X-Torvex-Crash-Key header
    std::string content_type;
    std::string body;
  };

  explicit CrashReceiver(Mode mode = Mode::Accept);
  ~CrashReceiver();
  CrashReceiver(const CrashReceiver&) = delete;
  CrashReceiver& operator=(const CrashReceiver&) = delete;

  std::uint16_t port() const;
  /// "http://<key>@127.0.0.1:<port>/<project>".
  std::string endpoint(std::string_view key = "0123456789abcdef0123456789abcdef",
                       std::string_view project = "42") const;

  void set_mode(Mode mode);
  std::vector<Request> requests() const;
  std::size_t connections() const;
  /// Waits until `count` requests have arrived, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::diagnostics::testing
